#pragma once
// What the server holds for requests that have not ended: their header fields
// and the body bytes not yet handed to a handler. Bounded per connection, and
// past the first few KiB a connection's place covers, taken from a budget for
// the whole server shared fairly between its peers' users (see UserShares).
// Root's requests count against their connection alone.

#include "api/uds/user_shares.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace vz::api::http {

// The server's budget. Thread-safe. When all of it is back after much was
// taken (peers that held requests have left), the memory allocator is told
// to give its free pages back to the system: otherwise what an attack made
// it take stays with the process.
class RequestBudget {
public:
    explicit RequestBudget(ShareLimits limits) : shares_(limits) {}

    std::optional<Refusal> take(uid_t user, std::size_t amount);
    void give_back(uid_t user, std::size_t amount) noexcept;

private:
    UserShares shares_;
    std::atomic<std::size_t> since_trim_{0};
};

// What one connection holds; used on the connection's strand only.
class HeldRequestBytes {
public:
    enum class Outcome { taken, over_connection, over_share };

    // `budget` may be null (nothing shared to count against); `user` is none
    // for root.
    HeldRequestBytes(std::shared_ptr<RequestBudget> budget, std::optional<uid_t> user, std::size_t limit)
        : budget_(std::move(budget)), user_(user), limit_(limit) {}
    HeldRequestBytes(const HeldRequestBytes&) = delete;
    HeldRequestBytes& operator=(const HeldRequestBytes&) = delete;
    ~HeldRequestBytes();

    // Takes `amount` more, or nothing when that would go past the
    // connection's limit or its user's share.
    Outcome take(std::size_t amount);
    void give_back(std::size_t amount) noexcept;

private:
    // What the shared budget must cover while the connection holds `held`.
    static std::size_t shared_part(std::size_t held) noexcept;

    std::shared_ptr<RequestBudget> budget_;
    std::optional<uid_t> user_;
    const std::size_t limit_;
    std::size_t held_ = 0;
    std::size_t charged_ = 0;  // taken from the budget
};

}  // namespace vz::api::http
