#pragma once
// The recent-events memory: the newest events, each stamped with the
// monotonic clock when it was stored, oldest first.

#include "shared/response_events.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace vz::log_memory {

using Instant = std::chrono::steady_clock::time_point;

struct Stamped {
    Instant stamp;
    shared::ResponseEvents event;
};

// A ring of at most `capacity` stamped events, its storage reserved at once.
// Not synchronised; SharedBoundedVecDeque guards one.
class BoundedDeque {
public:
    explicit BoundedDeque(std::size_t capacity);

    // Drops the oldest entry when full, then appends the event stamped `stamp`
    // (stamps must not decrease).
    void push(Instant stamp, shared::ResponseEvents event);
    // Every entry stamped at or after `instant`, oldest first; the start is
    // found by binary search.
    std::vector<const Stamped*> fetch_after(Instant instant) const;
    std::vector<const Stamped*> all() const;

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    const Stamped& at(std::size_t logical) const { return *slots_[(head_ + logical) % slots_.size()]; }
    std::vector<const Stamped*> from(std::size_t first) const;

    std::vector<std::optional<Stamped>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The memory shared by its feeding task and the API handlers, behind a
// reader-writer lock that is never held across a wait.
class SharedBoundedVecDeque {
public:
    static constexpr std::size_t kCapacity = 10'000;

    explicit SharedBoundedVecDeque(std::size_t capacity = kCapacity) : deque_(capacity) {}

    // Stores the event stamped with the monotonic clock, under the write lock.
    void push(shared::ResponseEvents event);
    // Copies of the selected events, oldest first, taken under the read lock.
    std::vector<shared::ResponseEvents> copy_all() const;
    std::vector<shared::ResponseEvents> copy_after(Instant instant) const;

private:
    mutable std::shared_mutex mutex_;
    BoundedDeque deque_;
};

}  // namespace vz::log_memory
