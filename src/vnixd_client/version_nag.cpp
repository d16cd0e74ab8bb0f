/*
 * Fetches the daemon's version report under a short deadline and turns it into a notice on
 * standard error. A vz::Error from the call ends at a debug line, so the caller's command goes on
 * without a notice.
 */
#include "vnixd_client/version_nag.hpp"

#include "logging/target.hpp"
#include "shared/daemon_info_response.hpp"
#include "version_check/version_check.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi"};

}  // namespace

std::optional<std::string> out_of_date_notice(const Version& version, const Version& latest, bool on_nixos) {
    // Equal versions give no notice either: 3.21.0 against 3.20.0 does, 3.20.0 against 3.20.0 does
    // not.
    if (!(latest > version)) return std::nullopt;
    return fmt::format(
        "Note: Veltrane Nix {} is now available but you're still running version {}, which is out of date. {}\n",
        latest.to_string(), version.to_string(), upgrade_instruction(on_nixos));
}

boost::asio::awaitable<void> version_nag(std::function<bool()> running_on_nixos, std::filesystem::path socket) {
    auto span = kLog.info_span("version_nag");
    auto entered = span.enter();
    vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor, std::move(socket));
    std::optional<shared::DaemonInfoResponse> info;
    try {
        info = co_await client.get_with_timeout<shared::DaemonInfoResponse>("/info", std::chrono::milliseconds(50));
    } catch (const Error& e) {
        kLog.debug({log::field("e", e.display())}, "Querying daemon information failed");
        co_return;
    }
    kLog.trace({log::field("info", info->debug())}, "Daemon status report received");
    // The comparison needs both versions; a report lacking one ends here without a notice.
    if (!info->version || !info->latest_version) co_return;
    // An empty function counts as not NixOS, and the check runs only once both versions are known.
    const bool on_nixos = running_on_nixos && running_on_nixos();
    if (auto notice = out_of_date_notice(*info->version, *info->latest_version, on_nixos))
        std::fputs(notice->c_str(), stderr);
}

}  // namespace vz
