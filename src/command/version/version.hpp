#pragma once
// `veltrane-zivi version`: the daemon's and the client's versions against the
// latest release, upgrade advice, and the features the daemon has enabled.

#include "command/version/version_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vz::command {

// Asks the daemon to refresh its feature flags (within 5 s), gathers the
// VersionInfo and prints it on standard output. Never fails.
boost::asio::awaitable<void> version(Url install_address);

// What `version` prints for `info`; `on_nixos` chooses the upgrade advice.
std::string version_text(const VersionInfo& info, bool on_nixos);

}  // namespace vz::command
