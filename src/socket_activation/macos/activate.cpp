/*
 * Collects the sockets the service manager holds for the daemon. get_sockets() asks for three
 * names in turn through launch_activate_socket_one(), which turns the C-style result of
 * launch_activate_socket() into one owned descriptor or a LaunchdSocketError. take_logged() turns
 * such an exception into an absent socket and a debug line, so trouble with one name does not stop
 * the others. The HTTP and logger sockets are made non-blocking before they are kept; the
 * nix-daemon one keeps the mode it came with.
 */
#include "socket_activation/macos/activate.hpp"

#include "logging/target.hpp"
#include "socket_activation/error.hpp"
#include "socket_activation/macos/launch.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vz::socket_activation::macos {
namespace {

constexpr log::Target kLog{"veltrane_zivi::socket_activation::macos"};

// The code appears only in the Unknown text; the return after the switch serves a value outside
// the enumerators.
std::string error_text(LaunchdSocketError::Kind kind, int code) {
    switch (kind) {
        case LaunchdSocketError::Kind::InvalidCstr: return "Invalid socket name: NulError";
        case LaunchdSocketError::Kind::UnknownSocket: return "There was no socket of the specified name owned by the caller.";
        case LaunchdSocketError::Kind::NotUnderLaunchd: return "The caller isn't a process managed by launchd.";
        case LaunchdSocketError::Kind::AlreadyActivated: return "The socket has already been activated by the caller.";
        case LaunchdSocketError::Kind::TooManySockets: return "One socket was requested, but more than one provided.";
        case LaunchdSocketError::Kind::Unknown: return "launch_activate_socket: unknown error: " + std::to_string(code);
    }
    return "launch_activate_socket: unknown error";
}

void set_nonblocking(const UniqueFd& fd, const char* what) {
    // F_SETFL replaces the status flags, so the current ones are read first and O_NONBLOCK is
    // added to them.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        throw socket_activation::ListenerError::io(what, errno);
}

// Only exceptions derived from std::exception become an absent socket; anything else thrown by
// take goes on to the caller.
template <class Take>
std::optional<UniqueFd> take_logged(std::string_view failure_message, Take take) {
    try {
        return take();
    } catch (const std::exception& e) {
        kLog.debug({log::field("e", std::string_view(e.what()))}, "{}", failure_message);
        return std::nullopt;
    }
}

}  // namespace

LaunchdSocketError::LaunchdSocketError(Kind kind, int code) : KindError(kind, error_text(kind, code)) {}

UniqueFd launch_activate_socket_one(std::string_view name) {
    auto span = kLog.info_span("launch_activate_socket_one", {log::field("name", name)});
    auto entered = span.enter();
    // c_str() would end at an embedded NUL and ask for a shorter name: "a\0b" would look up "a".
    if (name.find('\0') != std::string_view::npos) throw LaunchdSocketError(LaunchdSocketError::Kind::InvalidCstr);
    const std::string c_name(name);
    int* fds = nullptr;
    std::size_t count = 0;
    int result;
    {
        auto inner = kLog.info_span("launch_activate_socket", {log::field("name", name)});
        auto inner_entered = inner.enter();
        result = launch_activate_socket(c_name.c_str(), &fds, &count);
    }
    switch (result) {
        case 0: break;
        case ENOENT: throw LaunchdSocketError(LaunchdSocketError::Kind::UnknownSocket);
        case ESRCH: throw LaunchdSocketError(LaunchdSocketError::Kind::NotUnderLaunchd);
        case EALREADY: throw LaunchdSocketError(LaunchdSocketError::Kind::AlreadyActivated);
        // ENOMEM, returned when the descriptor array can't be allocated, ends up here too.
        default: throw LaunchdSocketError(LaunchdSocketError::Kind::Unknown, result);
    }
    // The descriptors get owners before their number is judged, so the throws below leave no raw
    // descriptor behind and the array can be freed at once.
    std::vector<UniqueFd> taken;
    for (std::size_t i = 0; i < count; ++i) taken.emplace_back(fds[i]);
    std::free(fds);
    // Success with an empty list is reported like ENOENT.
    if (taken.empty()) throw LaunchdSocketError(LaunchdSocketError::Kind::UnknownSocket);
    // With two descriptors neither is passed on, and as the name is already marked as taken,
    // asking again gives AlreadyActivated.
    if (taken.size() > 1) throw LaunchdSocketError(LaunchdSocketError::Kind::TooManySockets);
    return std::move(taken.front());
}

ActivatedSockets get_sockets() {
    auto span = kLog.info_span("get_sockets");
    auto entered = span.enter();
    ActivatedSockets sockets;
    sockets.nix_daemon = take_logged("Error getting nix-daemon.socket from init",
                                     [] { return launch_activate_socket_one(kNixDaemonName); });
    sockets.http = take_logged("Error getting veltrane-zivi-http from init", [] {
        auto fd = launch_activate_socket_one(kHttpName);
        // If this throws, the descriptor is dropped and http stays absent, which the caller can't
        // tell from a name that was not declared.
        set_nonblocking(fd, "failed to set the zivi http socket to be NonBlocking");
        return fd;
    });
    sockets.log = take_logged("Error getting veltrane-zivi-logger from init", [] {
        auto fd = launch_activate_socket_one(kLogName);
        set_nonblocking(fd, "failed to set the zivi logger socket to be NonBlocking");
        return fd;
    });
    return sockets;
}

}  // namespace vz::socket_activation::macos
