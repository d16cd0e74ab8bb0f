#pragma once
// What is known of the versions: the client's own, the running daemon's and
// the latest release; each absent when it cannot be learnt.

#include "shared/daemon_info_response.hpp"
#include "util/semver.hpp"
#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace vz::command {

struct VersionInfo {
    std::optional<shared::DaemonInfoResponse> daemon_info;
    std::optional<Version> client_version;
    std::optional<Version> daemon_version;
    std::optional<Version> latest_version;

    // Asks the daemon (GET /info?fresh=true, 1 s) and, when it does not know
    // the latest release, the install host (5 s). Never fails.
    static boost::asio::awaitable<VersionInfo> create(Url install_address);
};

}  // namespace vz::command
