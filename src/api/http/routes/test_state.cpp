/*
 * Assembles a server state for tests from default endpoints and configuration, with the recorder,
 * reload handle and install address supplied by the caller. The shared parts are built first and
 * then moved into the result, so each call makes its own set.
 */
#include "api/http/routes/test_state.hpp"

#include "version_check/version_check.hpp"

namespace vz::api::http::testing {

UdsServerState make_state(orlimar_ivs::Recorder recorder, log::ReloadHandle reload, Url install_address) {
    ServiceEndpoints endpoints = ServiceEndpoints::defaults();
    config::DaemonConfig config(config::DaemonInnerConfig{}, endpoints, std::nullopt);
    auto tracing = std::make_shared<state::TracingState>(std::move(reload));
    // The daemon state gets the system's temporary directory as its path, which states from
    // separate calls have in common.
    auto daemon_state = std::make_shared<const state::VnixdStateInner>(std::move(config), endpoints, std::move(tracing),
                                                                       std::filesystem::temp_directory_path());
    // Only the sender is kept; this receiver ends when the function returns.
    auto [sender, receiver] = rt::broadcast<shared::ResponseEvents>(50);
    // Tests start logged out.
    auto cell = std::make_shared<auth::MechanismCell>(auth::AuthMechanism{auth::LoggedOut{}});
    return UdsServerState{endpoints.tarnwick_api_addr,
                          std::move(sender),
                          auth::AuthContext(std::move(cell)),
                          std::move(recorder),
                          std::move(daemon_state),
                          rt::CancellationToken{},
                          std::make_shared<log_memory::SharedBoundedVecDeque>(),
                          std::make_shared<VersionCheck>(std::move(install_address)),
                          "/nix/var/nix/profiles/default/bin"};
}

}  // namespace vz::api::http::testing
