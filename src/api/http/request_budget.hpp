#pragma once
// What the server holds for requests that have not ended: their header fields
// and the body bytes not yet handed to a handler, and the bytes of their
// replies the peer has not yet taken. Past the first few KiB a connection's
// place covers, taken from a budget for the whole server shared fairly
// between its peers' users (see UserShares); request bytes are bounded per
// connection too. Root's requests count against their connection alone.

#include "platform/os/memory.hpp"
#include "api/uds/user_shares.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace vz::api::http {

// The server's budget. Thread-safe.
class RequestBudget {
public:
    // `memory`, when given, hears of every give-back.
    explicit RequestBudget(ShareLimits limits, std::shared_ptr<platform::MemoryReturn> memory = nullptr)
        : shares_(limits), memory_(std::move(memory)) {}

    std::optional<Refusal> take(uid_t user, std::size_t amount);
    void give_back(uid_t user, std::size_t amount) noexcept;
    // What all users hold.
    std::size_t held() const { return shares_.held(); }

private:
    UserShares shares_;
    const std::shared_ptr<platform::MemoryReturn> memory_;
};

// What one connection holds; used on the connection's strand only.
class HeldRequestBytes {
public:
    enum class Outcome { taken, over_connection, over_share };

    // Bytes of a connection its place covers (the connection caps bound
    // them); what it holds past them is taken from the budget in blocks, so
    // that a request or reply of a usual size takes no lock.
    static constexpr std::size_t kCoveredByConnection = 16 * 1024;
    static constexpr std::size_t kBlock = 64 * 1024;

    // `budget` may be null (nothing shared to count against); `user` is none
    // for root.
    HeldRequestBytes(std::shared_ptr<RequestBudget> budget, std::optional<uid_t> user, std::size_t limit)
        : budget_(std::move(budget)), user_(user), limit_(limit) {}
    HeldRequestBytes(const HeldRequestBytes&) = delete;
    HeldRequestBytes& operator=(const HeldRequestBytes&) = delete;
    ~HeldRequestBytes();

    // Takes `amount` more request bytes, or nothing when that would go past
    // the connection's limit or its user's share.
    Outcome take(std::size_t amount);
    void give_back(std::size_t amount) noexcept;

    // Reply bytes: bounded by the user's share alone (false: nothing taken).
    bool take_reply(std::size_t amount);
    void give_back_reply(std::size_t amount) noexcept;

private:
    // What the shared budget must cover while the connection holds `held`.
    static std::size_t shared_part(std::size_t held) noexcept;
    // Charges the budget for all the connection holds with `more` bytes
    // added; false, charging nothing, when the user's share is over.
    bool charge(std::size_t more);
    // Gives back what the budget no longer needs to cover.
    void uncharge() noexcept;

    std::shared_ptr<RequestBudget> budget_;
    std::optional<uid_t> user_;
    const std::size_t limit_;
    std::size_t requests_ = 0;
    std::size_t replies_ = 0;
    std::size_t charged_ = 0;  // taken from the budget
};

}  // namespace vz::api::http
