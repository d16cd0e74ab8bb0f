#pragma once
// The recent-events memory: the newest events, each stamped with the
// monotonic clock when it was stored, oldest first. Events never change once
// stored, so each is kept as its compact JSON text, written once on the way in.

#include "shared/response_events.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace vz::log_memory {

using Instant = std::chrono::steady_clock::time_point;

struct Stamped {
    Instant stamp;
    std::string json;  // the event's compact JSON
};

// A ring of at most `capacity` stamped events, its storage reserved at once.
// Not synchronised; SharedBoundedVecDeque guards one.
class BoundedDeque {
public:
    explicit BoundedDeque(std::size_t capacity);

    // Drops the oldest entry when full, then appends the event's JSON stamped
    // `stamp` (stamps must not decrease).
    void push(Instant stamp, std::string json);
    // The index of the first entry stamped at or after `instant` (size() when
    // there is none), found by binary search.
    std::size_t first_at_or_after(Instant instant) const;
    // The JSON array of the entries from index `first` to the newest.
    std::string json_array_from(std::size_t first) const;

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    const Stamped& at(std::size_t logical) const { return *slots_[(head_ + logical) % slots_.size()]; }

    std::vector<std::optional<Stamped>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The memory shared by the logger connections that fill it and the API
// handlers that read it, behind a reader-writer lock that is never held
// across a wait.
class SharedBoundedVecDeque {
public:
    static constexpr std::size_t kCapacity = 10'000;

    explicit SharedBoundedVecDeque(std::size_t capacity = kCapacity) : deque_(capacity) {}

    // Writes the event's JSON, then stores it stamped with the monotonic clock
    // under the write lock. An event that cannot be written is logged at
    // ERROR and not stored.
    void push(const shared::ResponseEvents& event);
    // The JSON array of the selected events, oldest first, joined under the
    // read lock.
    std::string json_array_all() const;
    std::string json_array_after(Instant instant) const;

    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    BoundedDeque deque_;
};

using Memory = std::shared_ptr<SharedBoundedVecDeque>;

}  // namespace vz::log_memory
