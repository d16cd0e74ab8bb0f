/*
 * Swaps the nix-daemon's listening socket for a fresh one and retires the old daemon without
 * dropping clients already queued. replace_socket() keeps the old socket reachable under a private
 * path and returns it with its listener. retire() later greets the old daemon through that path
 * until its queue is empty or time runs out, then removes the path and ends the child.
 */
#include "command/start_nix_daemon/nix_daemon_handover.hpp"

#include "command/start_nix_daemon/nix_daemon_greeting.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "runtime/time.hpp"
#include "socket_activation/sockets.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::start_nix_daemon"};
// Greetings sent to a retiring nix-daemon at most: each one after the first
// only for connections that were on their way as its socket was replaced.
constexpr int kDrainRounds = 4;

// Appends to the whole path, so "/x/socket" gives "/x/socket.next" in the same directory, where
// link() and rename() stay on one file system.
std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix) {
    return path.string() + std::string(suffix);
}

// Whether a connection waits on the listening socket to be accepted.
bool connections_queued(int listener) {
    // A timeout of 0 makes poll() report the present state without waiting.
    pollfd entry{listener, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// A greeting joins the queue behind earlier connections, so an answer suggests those were taken;
// the queue is then checked for later arrivals.
boost::asio::awaitable<bool> drained(int listener, std::filesystem::path private_path,
                                     std::chrono::milliseconds within) {
    const auto deadline = rt::Clock::now() + within;
    for (int round = 0; round < kDrainRounds; ++round) {
        // All rounds share one deadline: with 2000 ms in total, a first round of 1500 ms leaves
        // 500 ms for the second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
        if (left <= std::chrono::milliseconds::zero() || !co_await nix_daemon_answers(private_path, left))
            co_return false;
        if (!connections_queued(listener)) co_return true;
    }
    co_return false;
}

}  // namespace

// The order matters: the fresh socket is ready under its staged name and the old one has its
// second name before the public path changes. New clients then reach the fresh socket, and those
// already queued stay with the old one.
ReplacedSocket replace_socket(NixDaemonSocket& socket) {
    const auto staged = beside(socket.path, ".next");
    const auto private_path = beside(socket.path, ".replaced");
    UniqueFd fresh = socket_activation::staged_nix_daemon_socket(staged);
    if (::unlink(private_path.c_str()) != 0 && errno != ENOENT)
        throw_os_error(errno, "Removing the old " + private_path.string());
    if (::link(socket.path.c_str(), private_path.c_str()) != 0) {
        // Saved first, because the clean-up calls may overwrite errno.
        const int error = errno;
        ::unlink(staged.c_str());
        throw_os_error(error, "Keeping the replaced Nix daemon socket reachable at " + private_path.string());
    }
    if (::rename(staged.c_str(), socket.path.c_str()) != 0) {
        const int error = errno;
        ::unlink(staged.c_str());
        ::unlink(private_path.c_str());
        throw_os_error(error, "Putting a fresh Nix daemon socket at " + socket.path.string());
    }
    // The caller's listener changes only here, after the rename has succeeded.
    return ReplacedSocket{std::exchange(socket.listener, std::move(fresh)), private_path};
}

// The time limit covers the draining only; ending the child follows whether or not the queue was
// emptied.
boost::asio::awaitable<void> retire(RetiringNixDaemon retiring, std::chrono::milliseconds within) {
    if (!co_await drained(retiring.listener.get(), retiring.private_path, within))
        kLog.warn("The replaced nix-daemon did not take the connections queued for it in time; ending it");
    ::unlink(retiring.private_path.c_str());
    co_await kill_and_reap(retiring.child);
}

boost::asio::awaitable<void> kill_and_reap(process::Child& child) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's own child, awaited at once
    try {
        child.kill();
        // Waiting after the kill collects the exit status, so no zombie process is left behind.
        co_await child.wait();
    } catch (const std::exception&) {
    }
}

}  // namespace vz::command
