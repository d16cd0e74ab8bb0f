#pragma once
// Handing nix-daemon's clients from the running nix-daemon to the one that
// replaces it without losing a connection. nix-daemon takes a connection off
// its socket and only then forks the worker that serves it: ended in between,
// it drops that client. So the replacement listens on a socket of its own,
// renamed over the path clients connect to, and the one it replaces is ended
// only once it has handed every connection queued for it to a worker.

#include "process/child.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace vz::command {

// The socket nix-daemon accepts its clients on, and where they find it.
struct NixDaemonSocket {
    UniqueFd listener;
    std::filesystem::path path;  // empty when it has no name
    // Bound by this daemon: a restart may put a fresh socket at `path`. One
    // the service manager made stays, and the nix-daemon on it is killed.
    bool replaceable = false;
};

// A nix-daemon that has been replaced, with its own socket and a second name
// of that socket only this daemon knows.
struct RetiringNixDaemon {
    process::Child child;
    UniqueFd listener;
    std::filesystem::path private_path;
};

struct ReplacedSocket {
    UniqueFd listener;
    std::filesystem::path private_path;
};

// Puts a fresh socket at `socket.path` in place of `socket.listener` and
// returns the one replaced, reachable at a private name beside the path. New
// clients reach only the fresh one from the rename on. Throws when a step
// fails; `socket` is as it was then.
ReplacedSocket replace_socket(NixDaemonSocket& socket);

// Lets the retiring nix-daemon take every connection queued on its socket
// (its answer to a greeting sent last, through the private name, says it has
// forked a worker for each one before it), then kills it and removes the
// private name. A nix-daemon that does not answer within `within` is killed
// as it is.
boost::asio::awaitable<void> retire(RetiringNixDaemon retiring, std::chrono::milliseconds within);

// Kills the child and reaps it; failures of either are of no interest.
boost::asio::awaitable<void> kill_and_reap(process::Child& child);  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's own child, awaited at once

}  // namespace vz::command
