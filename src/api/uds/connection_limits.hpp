#pragma once
// How many connections peers may hold open on one socket. Root (user id 0) is
// never refused, so that root can always connect however many connections
// other users hold; peers whose credentials are unknown count as one user.

#include "api/uds/peer.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vz::api {

struct ConnectionLimits {
    // Open connections of one user other than root.
    std::size_t per_user;
    // Open connections of all users other than root together.
    std::size_t total;
};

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

// Why a connection was refused.
enum class Refusal { user_limit, total_limit };

// The open connections of one socket, by user. Shared by the accept loop and
// the slots of the connections it admitted (which may end on any thread).
class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
public:
    explicit ConnectionCounter(ConnectionLimits limits) : limits_(limits) {}

    struct Admission {
        std::optional<ConnectionSlot> slot;  // none when refused
        Refusal refusal = Refusal::user_limit;
    };
    // A slot for a new connection of `peer`, or why there is none.
    Admission admit(const std::optional<PeerCred>& peer);

private:
    friend class ConnectionSlot;
    void release(uid_t user) noexcept;

    const ConnectionLimits limits_;
    std::mutex mutex_;
    std::map<uid_t, std::size_t> open_;  // users other than root with open connections
    std::size_t total_ = 0;
};

}  // namespace vz::api
