#pragma once
// Taking the daemon's sockets from the service manager by name.

#include "socket_activation/macos/error.hpp"
#include "util/unique_fd.hpp"

#include <optional>
#include <string_view>

namespace vz::socket_activation::macos {

inline constexpr std::string_view kNixDaemonName = "nix-daemon.socket";
inline constexpr std::string_view kHttpName = "veltrane-zivi.socket";
inline constexpr std::string_view kLogName = "veltrane-zivi-logger.socket";

// Exactly one descriptor declared under `name`, or why not.
UniqueFd launch_activate_socket_one(std::string_view name);

struct ActivatedSockets {
    std::optional<UniqueFd> nix_daemon;
    std::optional<UniqueFd> http;  // non-blocking
    std::optional<UniqueFd> log;   // non-blocking
};

// Every socket the service manager has for this daemon; failures are logged
// and leave the socket absent.
ActivatedSockets get_sockets();

}  // namespace vz::socket_activation::macos
