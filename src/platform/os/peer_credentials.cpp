/*
 * Reads who is at the other end of a socket, with one call on Linux and two on macOS.
 */
#include "platform/os/peer_credentials.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vz::platform {

std::optional<PeerCredentials> peer_credentials(int fd) noexcept {
#if defined(__APPLE__)
    PeerCredentials out;
    if (::getpeereid(fd, &out.uid, &out.gid) != 0) return std::nullopt;
    pid_t pid = 0;
    socklen_t length = sizeof pid;
    // The process id is an extra here: without it, the user and group are still returned.
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) == 0 && length == sizeof pid && pid > 0)
        out.pid = pid;
    return out;
#else
    ucred cred{};
    socklen_t length = sizeof cred;
    // A shorter answer would leave fields unfilled, so it counts as none.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
    PeerCredentials out{cred.uid, cred.gid, std::nullopt};
    if (cred.pid > 0) out.pid = cred.pid;
    return out;
#endif
}

}  // namespace vz::platform
