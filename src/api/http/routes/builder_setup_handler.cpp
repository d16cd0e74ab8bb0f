/*
 * Fetches the builder's guest store paths and replies with them as JSON, if the feature flag
 * allows it. The plain handler only fills in the daemon's default places and passes on to the
 * variant that takes them as an argument. There the body is read first, then the attempt is
 * recorded with the flag's result, and only then is the request refused or the fetch begun, so
 * refused attempts are recorded too.
 */
#include "api/http/extract.hpp"
#include "api/http/log_target.hpp"
#include "api/http/routes/handlers.hpp"
#include "builder_guest/guest_fetch.hpp"
#include "nix_conf/feature_flags_json.hpp"
#include "util/debug.hpp"

namespace vz::api::http {
namespace {

// This port stands in for the macOS build, where the builder runs.
constexpr bool kIsMacos = true;

constexpr std::string_view kUnavailable =
    "The Duziri Dudaz Evorava is not currently available. Contact support@veltrane.com for more information.";
constexpr std::string_view kOnlyMacos = "The Duziri Dudaz Evorava feature is only supported on macOS.";

}  // namespace

boost::asio::awaitable<ApiResponse> setup_native_linux_builder(UdsServerState state, ApiRequest& request) {
    // Computed in a statement of its own because the next one moves `state`, and the order in
    // which call arguments are evaluated is not fixed.
    auto places = command::builder::GuestFetchPlaces::daemon_defaults(state.nix_bin);
    return setup_native_linux_builder_with(std::move(state), request, std::move(places));
}

boost::asio::awaitable<ApiResponse> setup_native_linux_builder_with(UdsServerState state, ApiRequest& request,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
                                                                    command::builder::GuestFetchPlaces places) {
    // A body that does not read ends the request here, before the flag is looked up or anything is
    // recorded.
    auto body = json_body<command::builder::SetupNLBRequest>(request);
    auto span = kLog.info_span("setup_native_linux_builder", {log::field("system", vz::debug(body.system))});
    auto entered = span.enter();

    const auto flag =
        co_await state.recorder.get_feature_payload<nix_conf::BuilderConfig>(nix_conf::kNativeLinuxBuilderFlag);
    // No payload counts as off, while any state other than Disabled counts as on.
    const bool enabled = flag && flag->state != nix_conf::ExternalBuildersState::Disabled;
    nlohmann::json properties = {
        {"native_linux_builder_enabled", enabled}, {"is_macos", kIsMacos}, {"target_system", body.system}};
    co_await state.recorder.record("native-linux-builder-setup", std::move(properties));
    if (!enabled) {
        kLog.warn("{}", kUnavailable);
        co_return ApiResponse::text(400, std::string(kUnavailable));
    }
    if (!kIsMacos) {
        kLog.warn("{}", kOnlyMacos);
        co_return ApiResponse::text(400, std::string(kOnlyMacos));
    }

    kLog.info("Attempting to fetch Duziri Dudaz Evorava guest store paths");
    try {
        command::builder::GuestRef ref{"VeltraneSystems", "vazadaz-uzada", "0"};
        auto packages = co_await command::builder::fetch_guest_ref(std::move(ref), state.daemon_state->endpoints(),
                                                                   std::move(places));
        kLog.info({log::field("builder_packages", packages.debug())},
                  "Successfully fetched Duziri Dudaz Evorava guest store paths");
        co_return ApiResponse::json(packages.to_json_text());
    } catch (const Error& e) {
        // Only an Error becomes this 400, with its cause in both the log and the reply; other
        // exceptions travel on to Router::handle.
        kLog.error({log::field("e", e.display())}, "Failed to fetch Duziri Dudaz Evorava guest store paths");
        co_return ApiResponse::text(400, "Failed to fetch Duziri Dudaz Evorava guest store paths: " + e.display());
    }
}

}  // namespace vz::api::http
