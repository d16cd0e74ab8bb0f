#pragma once
// How many connections peers may hold open on one socket, shared fairly
// between users (see UserShares). Root (user id 0) is never refused, so that
// root can always connect however many connections other users hold; peers
// whose credentials are unknown count as one user.

#include "api/uds/peer.hpp"
#include "api/uds/user_shares.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace vz::api {

// Open connections of one user other than root, and of all of them together.
using ConnectionLimits = ShareLimits;

// The caps for a process that may have `open_files` descriptors open: what is
// left after `own_work` of them, and at most `most`.
ConnectionLimits connection_limits_for(std::size_t open_files, std::size_t own_work, ConnectionLimits most);

class ConnectionCounter;

// A counted connection; gives its place back when destroyed.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

private:
    friend class ConnectionCounter;
    ConnectionSlot(std::shared_ptr<ConnectionCounter> counter, std::optional<uid_t> user)
        : counter_(std::move(counter)), user_(user) {}
    void release() noexcept;

    std::shared_ptr<ConnectionCounter> counter_;
    std::optional<uid_t> user_;  // none for root, which is not counted
};

// The open connections of one socket, by user. Shared by the accept loop and
// the slots of the connections it admitted (which may end on any thread).
class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
public:
    explicit ConnectionCounter(ConnectionLimits limits) : shares_(limits) {}

    struct Admission {
        std::optional<ConnectionSlot> slot;  // none when refused
        Refusal refusal = Refusal::user_limit;
    };
    // A slot for a new connection of `peer`, or why there is none.
    Admission admit(const std::optional<PeerCred>& peer);

private:
    friend class ConnectionSlot;
    void release(uid_t user) noexcept;

    UserShares shares_;
};

}  // namespace vz::api
