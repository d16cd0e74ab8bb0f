#pragma once
// Who is at the other end of a connected Unix-domain socket, as the kernel
// saw it when the peer connected.

#include <sys/types.h>

#include <optional>

namespace vz::platform {

struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<pid_t> pid;  // none when the system does not say
};

// Linux: SO_PEERCRED. macOS: getpeereid for the user and group (what
// LOCAL_PEERCRED holds) and LOCAL_PEERPID for the process. None when they
// cannot be read.
std::optional<PeerCredentials> peer_credentials(int fd) noexcept;

}  // namespace vz::platform
