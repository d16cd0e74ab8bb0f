#pragma once
// Whether a nix-daemon has started serving: it answers the greeting of Nix's
// worker protocol on its socket.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace vz::command {

// The path the listening Unix socket `listener` is bound to; empty when it
// has none.
std::filesystem::path bound_path(int listener);

// Greets the nix-daemon behind `socket_path` as the oldest client every
// nix-daemon accepts, and leaves once it has answered and ended its start-up
// messages (leaving earlier makes nix-daemon log an error). True when it
// answered within `within`; false when it could not be reached, did not
// answer as nix-daemon does, or not in time.
boost::asio::awaitable<bool> nix_daemon_answers(std::filesystem::path socket_path, std::chrono::milliseconds within);

}  // namespace vz::command
