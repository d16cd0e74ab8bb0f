/*
 * Gathers the three versions by asking the local daemon first and the install host only when the
 * daemon names no latest version. The daemon gets up to two requests, one after the other. A
 * failure that arrives as an `Error` turns into an absent optional, so `create` still returns
 * whatever the other steps found.
 */
#include "command/version/version_info.hpp"

#include "logging/target.hpp"
#include "util/version.hpp"
#include "version_check/version_check.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::version"};
constexpr std::chrono::seconds kInfoTimeout{1};

// `find` looks for the client's call error inside `e`; an error without one does not count as a
// time-out and so earns no second request.
bool timed_out(const Error& e) {
    const auto* cause = e.find<vnixd_client::VnixdCallError>();
    return cause != nullptr && cause->kind() == vnixd_client::VnixdCallFailure::Timeout;
}

// GET /info?fresh=true within 1 s. The daemon's own check of the install host
// may take longer than that, so a time-out asks once more for what it already
// knows (plain /info, same limit) before the daemon counts as offline.
boost::asio::awaitable<std::optional<shared::DaemonInfoResponse>> query_daemon() {
    vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor);
    std::optional<Error> failure;
    try {
        co_return co_await client.get_with_timeout<shared::DaemonInfoResponse>("/info?fresh=true", kInfoTimeout);
    } catch (const Error& e) {
        // The error is kept for later because `co_await` is not allowed inside a handler; the
        // second request has to wait until the handler has ended.
        failure = e;
    }
    if (timed_out(*failure)) {
        kLog.debug("The daemon's fresh version check outran its limit, asking for what it knows");
        try {
            co_return co_await client.get_with_timeout<shared::DaemonInfoResponse>("/info", kInfoTimeout);
        } catch (const Error& e) {
            failure = e;
        }
    }
    kLog.warn({log::field("e", failure->display())}, "Querying daemon information failed");
    co_return std::nullopt;
}

std::optional<Version> parse_version(std::string_view text) {
    try {
        return Version::parse(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The install host's stable release.
boost::asio::awaitable<std::optional<Version>> published_version(Url install_address) {
    std::optional<VersionCheck> check;
    try {
        // The optional lets construction fail inside the `try` while the checker lives on for the
        // `co_await` below.
        check.emplace(std::move(install_address));
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.display())}, "Failed to construct the version checker.");
        co_return std::nullopt;
    }
    const auto fresh = co_await check->get_fresh_version();
    if (!fresh) co_return std::nullopt;
    std::string_view text = *fresh;
    // "v3.21.0" becomes "3.21.0" before parsing. The view points into `fresh`, which lives until
    // the function returns.
    if (text.starts_with('v')) text.remove_prefix(1);
    co_return parse_version(text);
}

}  // namespace

boost::asio::awaitable<VersionInfo> VersionInfo::create(Url install_address) {
    auto entered = kLog.info_span("new").enter();
    VersionInfo info;
    info.daemon_info = co_await query_daemon();
    info.client_version = parse_version(kVersion);
    if (info.daemon_info) {
        info.daemon_version = info.daemon_info->version;
        info.latest_version = info.daemon_info->latest_version;
    }
    // Reached with an offline daemon as well as with one that reports no latest version.
    // `install_address` is moved from here, its only use.
    if (!info.latest_version) info.latest_version = co_await published_version(std::move(install_address));
    co_return info;
}

}  // namespace vz::command
