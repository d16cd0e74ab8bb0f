#pragma once
// What the daemon learns about the peer of an accepted Unix-domain connection.

#include "platform/os/peer_credentials.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace vz::api {

// The peer's credentials as the kernel reports them for the socket
// (platform::peer_credentials reads them).
using PeerCred = platform::PeerCredentials;

// PeerCred { pid: Some(1), uid: 0, gid: 0 }
std::string debug_form(const PeerCred& peer);

// The user a peer's shares (connections, bytes held, outbound work) count
// against: none for root, which has no share; a peer with unknown credentials
// is uid -1, which no real user has.
std::optional<uid_t> share_user(const std::optional<PeerCred>& peer) noexcept;

// The debug rendering of the peer's socket address: "(unnamed)" for a client
// without a path, else the path in quotes followed by " (pathname)".
std::string peer_address_debug(int fd);

}  // namespace vz::api
