#pragma once
// The recent-events memory: the newest events, each stamped with the
// monotonic clock when it was stored, oldest first, at most so many and so
// many bytes of them. Events never change once stored, so each is kept as its
// compact JSON text, written once on the way in. They are read back as a
// JSON array, a piece at a time, so that no reader holds them all at once.

#include "shared/response_events.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// One reading of the memory: a JSON array of the events that were stored
// when it began (from a selected one on), taken a piece at a time. An event
// that ages out before the reading reaches it is left out.
class Reading {
public:
    Reading(std::uint64_t next, std::uint64_t end) : next_(next), end_(end) {}

    bool ended() const noexcept { return stage_ == Stage::ended; }

private:
    friend class BoundedDeque;
    // Nothing taken; "[" taken; an event taken too; "]" taken.
    enum class Stage { before, opened, events, ended };

    std::uint64_t next_;  // the number of the next event to take
    std::uint64_t end_;   // the number of the first event stored after it began
    Stage stage_ = Stage::before;
};

// A ring of at most `capacity` stamped events and `max_bytes` of their JSON
// (the newest is kept whatever its size), its slots reserved at once. Each
// event stored has a number, one more than the event before. Not
// synchronised; SharedBoundedVecDeque guards one.
class BoundedDeque {
public:
    BoundedDeque(std::size_t capacity, std::size_t max_bytes);

    // Drops the oldest entries until the event fits, then appends its JSON
    // stamped `stamp` (stamps must not decrease).
    void push(Instant stamp, std::string json);
    // The index of the first entry stamped at or after `instant` (size() when
    // there is none), found by binary search.
    std::size_t first_at_or_after(Instant instant) const;
    // A reading of the entries from index `first` to the newest.
    Reading reading_from(std::size_t first) const;
    // The next piece of `reading`'s JSON array: "[" and then its events
    // still stored, each after a "," but the first, at least one and then
    // until the piece holds `bytes` or more; "]" once its events have all
    // been taken; empty after that.
    std::string next_piece(Reading& reading, std::size_t bytes) const;

    std::size_t size() const noexcept { return size_; }
    std::size_t bytes() const noexcept { return bytes_; }
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    const Stamped& at(std::size_t logical) const { return *slots_[(head_ + logical) % slots_.size()]; }
    void drop_oldest();

    std::vector<std::optional<Stamped>> slots_;
    std::size_t max_bytes_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;           // of the entries' JSON
    std::uint64_t first_number_ = 0;  // the oldest entry's number
};

// The memory shared by the logger connections that fill it and the API
// handlers that read it, behind a reader-writer lock that is never held
// across a wait.
class SharedBoundedVecDeque {
public:
    static constexpr std::size_t kCapacity = 10'000;
    // Ten thousand events of a usual size fit well within it.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    explicit SharedBoundedVecDeque(std::size_t capacity = kCapacity, std::size_t max_bytes = kMaxBytes)
        : deque_(capacity, max_bytes) {}

    // Writes the event's JSON, then stores it stamped with the monotonic clock
    // under the write lock. An event that cannot be written is logged at
    // ERROR and not stored.
    void push(const shared::ResponseEvents& event);
    // A reading of the events stored now, oldest first: all of them, or
    // those stored at or after `instant`.
    Reading reading_all() const;
    Reading reading_after(Instant instant) const;
    // BoundedDeque::next_piece under the read lock, held for this piece only.
    std::string next_piece(Reading& reading, std::size_t bytes) const;

    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    BoundedDeque deque_;
};

using Memory = std::shared_ptr<SharedBoundedVecDeque>;

}  // namespace vz::log_memory
