#pragma once
// What every request of an API connection knows about the connection.

#include "api/uds/peer.hpp"

#include <optional>
#include <string>

namespace vz::api::http {

struct UdsConnectInfo {
    // Read once when the connection was accepted; none when that failed.
    std::optional<PeerCred> peer_cred;

    // Root-only operations admit a peer whose credentials were read and whose
    // user id or group id is 0.
    bool is_root() const noexcept { return peer_cred && (peer_cred->uid == 0 || peer_cred->gid == 0); }
    // The user a peer that is not root runs as, as share_user tells it; none
    // for root.
    std::optional<uid_t> unprivileged_uid() const noexcept {
        if (is_root()) return std::nullopt;
        return share_user(peer_cred);
    }
    // Some(PeerCred { … }) or None
    std::string peer_cred_debug() const { return peer_cred ? "Some(" + debug_form(*peer_cred) + ")" : "None"; }
};

}  // namespace vz::api::http
