#pragma once
// VersionInfo: the client's, the running daemon's and the latest published
// version of Veltrane Nix, gathered once per run by `version` and `upgrade`.

#include "shared/daemon_info_response.hpp"
#include "util/semver.hpp"
#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace vz::command {

struct VersionInfo {
    // The daemon's reply to GET /info?fresh=true (or to plain /info when the
    // fresh check outran its limit); absent when the daemon cannot be reached.
    std::optional<shared::DaemonInfoResponse> daemon_info;
    // This program's version; absent only if the built-in text does not parse.
    std::optional<Version> client_version;
    // The daemon's `version`.
    std::optional<Version> daemon_version;
    // The daemon's `latest_version`, else the install host's stable release
    // for macOS (its leading "v" removed), else absent.
    std::optional<Version> latest_version;

    // Never fails: each failure leaves its fields absent and is logged as a
    // warning. `install_address` is the install host's base URL.
    static boost::asio::awaitable<VersionInfo> create(Url install_address);
};

}  // namespace vz::command
