/*
 * Provides the daemon's three listening sockets, preferring those handed over by init and binding
 * Unix sockets at the given paths for the rest. get_sockets() collects what init has, then
 * take_or_default() chooses between that descriptor and a default_*_socket() call. Those calls
 * share default_socket(), which prepares the directory, refuses a path with a live listener,
 * removes an old file, binds and sets the mode. staged_nix_daemon_socket() is a shorter route for
 * a path its caller chooses. A default socket that can't be set up ends get_sockets() with an
 * exception.
 */
#include "socket_activation/sockets.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "socket_activation/macos/activate.hpp"
#include "util/directories.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vz::socket_activation {
namespace {

constexpr log::Target kLog{"veltrane_zivi::socket_activation"};
constexpr mode_t kParentMode = 0755;
constexpr int kBacklog = 1024;
constexpr mode_t kNixDaemonSocketMode = 0666;

// Turns a directory failure into a ListenerError carrying the system's error number, so callers
// see the same kind of error as for a failed bind.
void create_parents(const std::filesystem::path& directory) {
    try {
        create_directories(directory, kParentMode);
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        // Without a system_error inside there is no number to report, so the error goes on
        // unchanged.
        if (cause == nullptr) throw;
        throw ListenerError::io(fmt::format("creating the directory structure to {}", directory.string()),
                                cause->code().value());
    }
}

enum class Blocking { yes, no };

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // One byte is kept for the closing NUL: with a sun_path of 108 bytes the longest path is 107.
    // A longer one is refused, since cutting it would name a different file.
    if (text.size() >= sizeof(address.sun_path)) throw ListenerError::io(fmt::format("Binding to {}", text), ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Whether a process listens on the socket at `path`: a connection is taken
// (or would be, with the backlog full) rather than refused. The probe never
// waits.
bool someone_listens(const std::filesystem::path& path) {
    const sockaddr_un address = address_of(path);
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    // A socket file left behind by a process that has ended gives ECONNREFUSED, which counts as
    // nobody listening.
    return errno == EAGAIN || errno == EINPROGRESS;
}

// Nothing may exist at the path beforehand: bind fails with EADDRINUSE even on a leftover socket
// file.
UniqueFd bind_listener(const std::filesystem::path& path, Blocking blocking) {
    const sockaddr_un address = address_of(path);
    const std::string text = path.string();
    // Close-on-exec is set at creation, leaving no moment in which a program started by another
    // thread could inherit the descriptor.
    int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::no ? SOCK_NONBLOCK : 0);
    UniqueFd fd(::socket(AF_UNIX, type, 0));
    if (!fd) throw ListenerError::io(fmt::format("Binding to {}", text), errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0)
        throw ListenerError::io(fmt::format("Binding to {}", text), errno);
    return fd;
}

UniqueFd default_socket(const std::filesystem::path& path, Blocking blocking, mode_t mode,
                        std::string_view log_line) {
    const auto parent = path.parent_path();
    // A bare name such as "a.socket" has an empty parent; "/" is its own parent, so the second
    // test catches it.
    if (parent.empty() || path == path.root_path()) throw ListenerError::no_parent();
    create_parents(parent);
    struct stat st {};
    // A socket a live daemon serves is never taken from it.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && someone_listens(path))
        throw ListenerError::in_use(path.string());
    // When nothing is at the path stat fails and the removal is skipped. Anything found has to go
    // before the bind below.
    if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
        throw ListenerError::io(fmt::format("Removing the old {}", path.string()), errno);
    kLog.debug("{}{}", log_line, path.string());
    UniqueFd fd = bind_listener(path, blocking);
    // bind creates the file with a mode reduced by the umask, so the wanted mode is set
    // explicitly.
    if (::chmod(path.c_str(), mode) != 0) throw ListenerError::io(fmt::format("Making {} 0o{:o}", path.string(), mode), errno);
    return fd;
}

// make_default runs only when init gave nothing, so the path of a socket that was handed over is
// not touched.
template <class Default>
UniqueFd take_or_default(std::optional<UniqueFd>& from_init, std::string_view using_message,
                         std::string_view default_message, Default make_default) {
    if (from_init) {
        kLog.debug("{}", using_message);
        // After this move the optional still holds a value, though an emptied one, so testing it
        // for presence gives the same answer as before.
        return std::move(*from_init);
    }
    kLog.debug("{}", default_message);
    return make_default();
}

}  // namespace

SocketPaths SocketPaths::defaults() {
    return SocketPaths{"/var/run/nix-daemon.socket", "/var/run/veltrane-zivi.socket",
                       "/var/run/veltrane-zivi-logger.socket"};
}

UniqueFd default_http_socket(const std::filesystem::path& path) {
    auto span = kLog.info_span("default_http_socket");
    auto entered = span.enter();
    // Non-blocking, to match the descriptor from init, on which macos::get_sockets() sets
    // O_NONBLOCK.
    return default_socket(path, Blocking::no, 0666, "listening for uds clients on: ");
}

UniqueFd default_log_socket(const std::filesystem::path& path) {
    auto span = kLog.info_span("default_log_socket");
    auto entered = span.enter();
    auto inner = kLog.info_span("create_log_socket", {log::field("vnixd_uds_log_socket_path", path.string())});
    auto inner_entered = inner.enter();
    // Mode 0600 grants access to the file's owner alone, where the HTTP and nix-daemon sockets use
    // 0666.
    return default_socket(path, Blocking::no, 0600, "listening for uds clients on: ");
}

UniqueFd default_nix_daemon_socket(const std::filesystem::path& path) {
    auto span = kLog.info_span("default_nix_daemon_socket");
    auto entered = span.enter();
    // Created blocking; macos::get_sockets() likewise sets no O_NONBLOCK on the nix-daemon
    // descriptor from init.
    return default_socket(path, Blocking::yes, kNixDaemonSocketMode, "listening for Nix clients on: ");
}

// Gives a listener with the same mode and blocking behaviour as default_nix_daemon_socket(), but
// creates no directories and does not probe for a listener. The parent directory must therefore
// exist, and an old file at the path is removed without a check.
UniqueFd staged_nix_daemon_socket(const std::filesystem::path& staged) {
    // ENOENT only means that there was nothing to remove.
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
        throw ListenerError::io(fmt::format("Removing the old {}", staged.string()), errno);
    UniqueFd fd = bind_listener(staged, Blocking::yes);
    if (::chmod(staged.c_str(), kNixDaemonSocketMode) != 0)
        throw ListenerError::io(fmt::format("Making {} 0o{:o}", staged.string(), kNixDaemonSocketMode), errno);
    return fd;
}

Sockets get_sockets(const orlimar_ivs::Recorder& events, const SocketPaths& paths) {
    auto span = kLog.info_span("get_sockets", {log::field("events", debug_text(events))});
    auto entered = span.enter();
    // A failure for one name shows up here as an absent entry, not as an exception, and so leads
    // to the default below.
    auto activated = macos::get_sockets();
    Sockets sockets;
    sockets.http = take_or_default(activated.http, "Using Veltrane Zivi HTTP socket from init",
                                   "Veltrane Zivi HTTP socket: no socket from init. Switching to the default.",
                                   [&] { return default_http_socket(paths.http); });
    sockets.log = take_or_default(activated.log, "Using Veltrane Zivi logger socket from init",
                                  "Veltrane Zivi logger socket: no socket from init. Switching to the default.",
                                  [&] { return default_log_socket(paths.log); });
    // True when init gave no descriptor, in which case the call below binds the path in this
    // process.
    sockets.nix_daemon_bound_here = !activated.nix_daemon;
    sockets.nix_daemon =
        take_or_default(activated.nix_daemon, "Using nix-daemon.socket from init",
                        "Veltrane nix-daemon.socket: no socket from init. Switching to the default.",
                        [&] { return default_nix_daemon_socket(paths.nix_daemon); });
    return sockets;
}

}  // namespace vz::socket_activation
