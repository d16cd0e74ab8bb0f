#pragma once
// The daemon's three listening sockets: taken from the service manager when
// it has them, else bound at their default paths.

#include "orlimar_ivs/recorder.hpp"
#include "socket_activation/error.hpp"
#include "util/unique_fd.hpp"

#include <filesystem>

namespace vz::socket_activation {

struct SocketPaths {
    std::filesystem::path nix_daemon;
    std::filesystem::path http;
    std::filesystem::path log;

    // /var/run/nix-daemon.socket, /var/run/veltrane-zivi.socket and
    // /var/run/veltrane-zivi-logger.socket.
    static SocketPaths defaults();
};

// Listening Unix sockets. `http` and `log` are non-blocking, ready to be
// adopted by the runtime's acceptors; `nix_daemon` is a plain descriptor for
// nix-daemon.
struct Sockets {
    UniqueFd nix_daemon;
    UniqueFd http;
    UniqueFd log;
    // Whether `nix_daemon` was bound here rather than taken from the
    // service manager, whose socket has to stay the one at its path.
    bool nix_daemon_bound_here = false;
};

// Throws ListenerError when a default socket cannot be created (the ones already
// obtained are closed). `events` only appears in the span.
Sockets get_sockets(const orlimar_ivs::Recorder& events, const SocketPaths& paths = SocketPaths::defaults());

// One default socket each: parent directories (0755) made, a stale entry
// removed, bound, listening, given its mode (0666, 0600, 0666).
UniqueFd default_http_socket(const std::filesystem::path& path);
UniqueFd default_log_socket(const std::filesystem::path& path);
UniqueFd default_nix_daemon_socket(const std::filesystem::path& path);

// A fresh socket for the Nix daemon's clients, as default_nix_daemon_socket
// makes one, bound under the private name `staged` (what was there removed),
// to be renamed over the socket it replaces: renaming is the one step at
// which new connections start to reach it.
UniqueFd staged_nix_daemon_socket(const std::filesystem::path& staged);

}  // namespace vz::socket_activation
