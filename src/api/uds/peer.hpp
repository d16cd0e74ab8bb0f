#pragma once
// What the daemon learns about the peer of an accepted Unix-domain connection.

#include <optional>
#include <string>
#include <sys/types.h>

namespace vz::api {

// The peer's credentials as the kernel reports them for the socket.
struct PeerCred {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<pid_t> pid;

    // PeerCred { pid: Some(1), uid: 0, gid: 0 }
    std::string debug() const;
};

// The credentials of the peer of connected socket `fd`; none when they
// cannot be read.
std::optional<PeerCred> read_peer_cred(int fd) noexcept;

// The user a peer's shares (connections, bytes held, outbound work) count
// against: none for root, which has no share; a peer with unknown credentials
// is uid -1, which no real user has.
std::optional<uid_t> share_user(const std::optional<PeerCred>& peer) noexcept;

// The debug rendering of the peer's socket address: "(unnamed)" for a client
// without a path, else the path in quotes followed by " (pathname)".
std::string peer_address_debug(int fd);

}  // namespace vz::api
