#pragma once
// The recent build events that `fix hashes` learns the wrong hashes from,
// asked of the running daemon, and the `--since` moment that limits them.

#include "shared/response_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

// The link to the daemon's API socket that the daemon's set-up creates.
inline constexpr std::string_view kDaemonSocketLink = "/nix/var/veltrane/veltrane-zivi.socket";

using Since = std::chrono::sys_seconds;

// Reads a `--since` value: an RFC 3339 date-time (a space may stand for "T",
// the zone may be "UTC" or left out for UTC), a relative span such as
// "2 hours" or "1h 30m" back from `now`, or integer UNIX seconds. Fractions
// of a second are dropped. Throws vz::Error.
Since parse_since(std::string_view text, std::chrono::system_clock::time_point now);

// The request target: "/events/recent", with "?since=" and the moment in
// whole seconds UTC when there is one (clamped to the years 0 to 9999).
std::string events_target(const std::optional<Since>& since);

// GET of the daemon's recent events through the daemon client at `socket`, in
// the daemon's order.
boost::asio::awaitable<std::vector<shared::ResponseEvents>> get_events(std::optional<Since> since,
                                                                       std::filesystem::path socket);

}  // namespace vz::command::fix_hashes
