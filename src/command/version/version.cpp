#include "command/version/version.hpp"

#include "logging/target.hpp"
#include "terminal/style.hpp"
#include "util/short_link.hpp"
#include "util/standard_output.hpp"
#include "version_check/version_check.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::version"};
constexpr std::chrono::seconds kRefreshTimeout{5};

std::string or_word(const std::optional<Version>& version, std::string_view word) {
    return version ? version->to_string() : std::string(word);
}

}  // namespace

std::string version_text(const VersionInfo& info, bool on_nixos) {
    std::string out = fmt::format("Veltrane Zivi daemon version: {}\n", or_word(info.daemon_version, "offline"));
    out += fmt::format("Veltrane Zivi client version: {}\n", or_word(info.client_version, "unknown"));
    if (info.daemon_version || info.client_version) {
        const Version& current = info.daemon_version ? *info.daemon_version : *info.client_version;
        if (info.latest_version && *info.latest_version > current) {
            out += fmt::format("Latest version: {}\n\nA new version of Veltrane Nix is available. {}\n",
                               info.latest_version->to_string(), upgrade_instruction(on_nixos));
        } else if (info.latest_version) {
            out += "\nYou are running the latest version of Veltrane Nix.\n";
        }
        if (info.daemon_version && info.client_version && *info.daemon_version != *info.client_version) {
            out += fmt::format(
                "\nNote: the Veltrane Nix {} is newer than the {}. For best results, use matching client and daemon "
                "versions.\n",
                *info.daemon_version > *info.client_version ? "daemon" : "client",
                *info.daemon_version > *info.client_version ? "client" : "daemon");
        }
    }
    if (info.daemon_info && !info.daemon_info->enrolled_features.empty()) {
        auto features = info.daemon_info->enrolled_features;
        std::sort(features.begin(), features.end());
        out += "\nThe following features are enabled:\n\n";
        for (const auto& feature : features) out += fmt::format(" * {}\n", terminal::bold(feature));
        out += fmt::format("\nVisit {} for more information.\n", short_link("/features"));
    }
    return out;
}

boost::asio::awaitable<void> version(Url install_address) {
    auto entered = kLog.info_span("version").enter();
    {
        vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor);
        try {
            co_await client.refresh(kRefreshTimeout);
        } catch (const Error& e) {
            kLog.warn({log::field("e", e.display())}, "Failed to refresh system features and capabilities");
        }
    }
    const auto info = co_await VersionInfo::create(std::move(install_address));
    const std::string text = version_text(info, maybe_running_on_nixos());
    write_standard_output(text);
}

}  // namespace vz::command
