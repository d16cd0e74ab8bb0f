#include "command/upgrade/upgrade.hpp"

#include "command/upgrade/daemon_binary.hpp"
#include "command/upgrade/nix_step.hpp"
#include "command/upgrade/versions.hpp"
#include "command/version/version_info.hpp"
#include "locks/lock_directory.hpp"
#include "logging/target.hpp"
#include "profile/migrate.hpp"
#include "profile/nix_command.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "shared/status_response.hpp"
#include "terminal/style.hpp"
#include "util/directories.hpp"
#include "util/standard_output.hpp"
#include "util/utf8.hpp"
#include "version_check/version_check.hpp"
#include "vnixd_client/client.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vz::command::upgrade {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::command::upgrade"};
constexpr std::string_view kDefaultProfile = "/nix/var/nix/profiles/default";
constexpr std::string_view kPerUserRootProfile = "/nix/var/nix/profiles/per-user/root/profile";

nlohmann::json profile_property(const fs::path& profile) {
    if (!is_valid_utf8(profile.native())) return nullptr;
    return profile.native();
}

// Whether HOME names a directory of the current user. Under sudo it names
// the invoking user's, whose files root must not write; the Nix commands then
// get root's home from the user database instead. Only the children's
// environment changes: this process's environment is left alone.
boost::asio::awaitable<bool> home_is_usable() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) co_return true;
    auto checking = [path = std::string(home)] { return is_own_directory(path); };
    co_return co_await rt::spawn_blocking("read the status of HOME", std::move(checking));
}

// The migration applies to the default profile only while it is not yet a
// link to root's per-user profile. Returns root's home when the profile is
// the default one, whose history the upgrade then keeps one.
boost::asio::awaitable<std::optional<fs::path>> normalize_default_profile(fs::path profile,
                                                                          bool home_from_environment) {
    if (profile != fs::path(kDefaultProfile)) co_return std::nullopt;
    const auto home = vz::profile::home_directory(home_from_environment);
    if (!home) co_return std::nullopt;
    std::error_code error;
    if (!profile.has_parent_path() || !fs::is_symlink(profile, error)) co_return std::nullopt;
    if (!vz::profile::migration_pending(profile.parent_path())) co_return home;
    write_standard_output(fmt::format("Normalizing {} profiles to be linear with {} to correct `nix profile` and `nix-env` behavior\n",
                      kDefaultProfile, kPerUserRootProfile));
    co_await vz::profile::migrate(profile.parent_path(), *home);
    co_return home;
}

// Only the outermost message is recorded, never the causes below it.
boost::asio::awaitable<void> record_failure(orlimar_ivs::Recorder recorder, std::string cause,
                                            Error failure) {
    nlohmann::json event;
    event["cause"] = std::move(cause);
    event["error"] = failure.display();
    co_await recorder.record("upgrade_failure", std::move(event));
}

}  // namespace

Site Site::system() {
    return Site{std::string(vnixd_client::kDaemonSocket), std::string(kInstalledDaemon),
                std::string(locks::kLockDirectory), VZ_LAUNCHCTL};
}

boost::asio::awaitable<ExitStatus> upgrade(Upgrade options, orlimar_ivs::Recorder recorder,
                                           ServiceEndpoints endpoints, Site site) {
    auto span = kLog.info_span("upgrade").enter();
    if (maybe_running_on_nixos()) throw Error(get_upgrade_instruction());
    if (::getuid() != 0) throw Error("Upgrading Nix requires root privileges. Try running again with sudo.");
    if (options.finalize) {
        co_await finalize(recorder);
        co_return ExitStatus::success();
    }

    const bool home_from_environment = co_await home_is_usable();

    std::optional<std::string> version = options.version;
    std::optional<std::string> daemon_version = options.daemon_version;
    std::optional<std::string> tools_version = options.tools_version;
    if (!version && !daemon_version && !tools_version) {
        const auto info = co_await VersionInfo::create(endpoints.install_veltrane_systems_addr);
        if (info.client_version && info.daemon_version && info.latest_version &&
            *info.client_version == *info.latest_version && *info.daemon_version == *info.latest_version) {
            // A Nix command given `default` by name after an earlier upgrade
            // ended (one that waited for the locks held over its switch, too)
            // has split the history again: an upgrade with nothing to
            // download folds it back all the same.
            (void)co_await normalize_default_profile(options.profile, home_from_environment);
            write_standard_output(fmt::format("You are already running the latest version of Veltrane Nix ({}).\n",
                              info.latest_version->to_string()));
            co_return ExitStatus::success();
        }
    }
    const auto [daemon_tag, tools_tag] = validate_normalize_versions(version, daemon_version, tools_version);

    Url daemon_url = with_context("failed to form veltrane-zivi update url",
                                  [&] { return ivs_system_url("veltrane-zivi", daemon_tag); });
    Url tools_url = options.tool_url ? with_context("failed to parse custom upgrade url",
                                                    [&] { return Url::parse(*options.tool_url); })
                                     : with_context("failed to form nix-src update url",
                                                    [&] { return ivs_nix_src_url(tools_tag); });

    nlohmann::json start;
    start["profile"] = profile_property(options.profile);
    start["tools_url"] = without_credentials(tools_url);
    start["daemon_url"] = without_credentials(daemon_url);
    co_await recorder.record("upgrade_start", std::move(start));

    const std::optional<fs::path> one_history_home =
        co_await normalize_default_profile(options.profile, home_from_environment);

    vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor, site.daemon_socket);
    const auto status = co_await client.get<shared::StatusResponse>("/status");
    const auto auth_state = status.authentication_status.state;
    nlohmann::json auth;
    auth["state"] = std::string(shared::display(auth_state));
    co_await recorder.record("upgrade_auth_state", std::move(auth));

    // An interrupted step is cancelled, or ends what it must not leave half
    // done, and nothing after it runs; the command then ends as the shell
    // expects of an interrupted program.
    rt::SignalListener interruptions({SIGINT, SIGTERM, SIGHUP});
    std::optional<int> interrupted;
    std::optional<Error> failure;
    try {
        interrupted = co_await upgrade_vnixd(std::move(daemon_url), site.installed_daemon, site.lock_dir,
                                             interruptions);
    } catch (...) {
        failure = current_error();
    }
    if (failure) {
        co_await record_failure(recorder, "upgrade_vnixd", *failure);
        throw std::move(*failure);
    }
    if (interrupted) co_return ExitStatus{128 + *interrupted};

    // The Nix step's cancellation ends its Nix commands and removes its
    // temporary directories.
    try {
        auto nix_step = rt::select_biased(
            upgrade_nix(std::move(tools_url), options.profile, auth_state, home_from_environment, one_history_home),
            interruptions.recv());
        auto outcome = co_await std::move(nix_step);
        if (outcome.index() == 1) interrupted = outcome.get<1>();
    } catch (...) {
        failure = current_error();
    }
    if (interrupted) co_return ExitStatus{128 + *interrupted};
    if (failure) {
        co_await record_failure(recorder, "upgrade_nix", *failure);
        std::fputs(fmt::format("{}: Failed to download Nix: {}\n", terminal::error_label(), failure->display()).c_str(), stderr);
        co_return ExitStatus{1};
    }

    nlohmann::json exit;
    exit["profile"] = profile_property(options.profile);
    co_await recorder.record("upgrade_exit", std::move(exit));

    // The new executable is in place: output that cannot be written ends
    // the command only once the service runs it.
    std::exception_ptr unwritten;
    try {
        write_standard_output("Restarting Veltrane Zivi...\n");
    } catch (...) {
        unwritten = std::current_exception();
    }
    co_await restart_macos(site.launchctl);
    if (unwritten) std::rethrow_exception(unwritten);
    co_return ExitStatus::success();
}

}  // namespace vz::command::upgrade
