#pragma once
// The out-of-date notice printed before the user-facing commands.

#include "util/semver.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vz {

// The notice for a daemon running `version` that knows of `latest`; none
// unless `latest` is newer.
std::optional<std::string> out_of_date_notice(const Version& version, const Version& latest, bool on_nixos);

// Asks the daemon on `socket` for GET /info within 50 ms and writes the notice
// to standard error when it reports a newer version. Never fails: every
// failure is a DEBUG line. `running_on_nixos` chooses the instructions.
boost::asio::awaitable<void> version_nag(std::function<bool()> running_on_nixos = {},
                                         std::filesystem::path socket = "/var/run/veltrane-zivi.socket");

}  // namespace vz
