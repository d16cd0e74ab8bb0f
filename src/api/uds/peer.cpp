/*
 * Renders peer credentials and socket addresses as debug text, and maps a peer to the user its
 * shares count against. None of the functions keeps state.
 */
#include "api/uds/peer.hpp"

#include "util/debug.hpp"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace vz::api {

std::string debug_form(const PeerCred& peer) {
    const std::string pid_text = peer.pid ? "Some(" + std::to_string(*peer.pid) + ")" : "None";
    return DebugStruct("PeerCred").field_raw("pid", pid_text).field("uid", peer.uid).field("gid", peer.gid).finish();
}

std::optional<uid_t> share_user(const std::optional<PeerCred>& peer) noexcept {
    // Tested before peer is dereferenced; unknown peers get a user of their own, so they are
    // counted and not exempt like root.
    if (!peer) return static_cast<uid_t>(-1);
    if (peer->uid == 0) return std::nullopt;
    return peer->uid;
}

std::string peer_address_debug(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // An unbound client's address ends before sun_path, so the length is tested before the first
    // byte is read. A leading null byte, as in Linux abstract names, also counts as unnamed.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0')
        return "(unnamed)";
    const std::size_t max = length - offsetof(sockaddr_un, sun_path);
    const std::string path(address.sun_path, ::strnlen(address.sun_path, max));
    return debug_quoted(path) + " (pathname)";
}

}  // namespace vz::api
