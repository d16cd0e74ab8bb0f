#include "command/upgrade/version_info.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "main/version.hpp"
#include "version_check/version_check.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::version"};

std::optional<Version> parse_version(std::string_view text) {
    try {
        return Version::parse(text);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

boost::asio::awaitable<VersionInfo> VersionInfo::create(Url install_address) {
    auto span = kLog.info_span("new").enter();
    VersionInfo info;
    try {
        vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor);
        info.daemon_info =
            co_await client.get_with_timeout<shared::DaemonInfoResponse>("/info?fresh=true", std::chrono::seconds(1));
    } catch (...) {
        kLog.warn({log::field("e", current_error().display())}, "Querying daemon information failed");
    }
    info.client_version = parse_version(kVersion);
    if (info.daemon_info) {
        info.daemon_version = info.daemon_info->version;
        if (info.daemon_info->latest_version) {
            info.latest_version = info.daemon_info->latest_version;
            co_return info;
        }
    }
    std::optional<VersionCheck> check;
    try {
        check.emplace(std::move(install_address));
    } catch (...) {
        kLog.warn({log::field("e", current_error().display())}, "Failed to construct the version checker.");
        co_return info;
    }
    if (auto latest = co_await check->get_fresh_version()) {
        std::string_view text = *latest;
        if (text.starts_with('v')) text.remove_prefix(1);
        info.latest_version = parse_version(text);
    }
    co_return info;
}

}  // namespace vz::command
