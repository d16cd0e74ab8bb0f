#include "log_memory/bounded_deque.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"

#include <algorithm>
#include <mutex>

namespace vz::log_memory {
namespace {

constexpr log::Target kLog{"veltrane_zivi::log_memory"};

// The largest write buffer a thread keeps between events.
constexpr std::size_t kKeptWriteBuffer = 64 * 1024;

}  // namespace

BoundedDeque::BoundedDeque(std::size_t capacity, std::size_t max_bytes) : slots_(capacity), max_bytes_(max_bytes) {}

void BoundedDeque::drop_oldest() {
    bytes_ -= slots_[head_]->json.size();
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    ++first_number_;
}

void BoundedDeque::push(Instant stamp, std::string json) {
    if (slots_.empty()) return;
    while (size_ > 0 && (size_ == slots_.size() || bytes_ + json.size() > max_bytes_)) drop_oldest();
    bytes_ += json.size();
    slots_[(head_ + size_) % slots_.size()].emplace(Stamped{stamp, std::move(json)});
    ++size_;
}

std::size_t BoundedDeque::first_at_or_after(Instant instant) const {
    // The number of leading entries stamped before `instant`.
    std::size_t low = 0, high = size_;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (at(mid).stamp < instant)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

Reading BoundedDeque::reading_from(std::size_t first) const {
    return Reading(first_number_ + std::min(first, size_), first_number_ + size_);
}

std::string BoundedDeque::next_piece(Reading& reading, std::size_t bytes) const {
    std::string piece;
    if (reading.stage_ == Reading::Stage::ended) return piece;
    if (reading.stage_ == Reading::Stage::before) {
        piece.push_back('[');
        reading.stage_ = Reading::Stage::opened;
    }
    // What aged out since the last piece is skipped.
    reading.next_ = std::max(reading.next_, first_number_);
    const std::uint64_t stop = std::min(reading.end_, first_number_ + size_);
    // At least one event a piece, however large.
    for (bool took = false; reading.next_ < stop && (!took || piece.size() < bytes); took = true) {
        if (reading.stage_ == Reading::Stage::events) piece.push_back(',');
        reading.stage_ = Reading::Stage::events;
        piece.append(at(static_cast<std::size_t>(reading.next_ - first_number_)).json);
        ++reading.next_;
    }
    if (reading.next_ >= stop) {
        piece.push_back(']');
        reading.stage_ = Reading::Stage::ended;
    }
    return piece;
}

void SharedBoundedVecDeque::push(const shared::ResponseEvents& event) {
    // The text is written into a buffer this thread keeps for the next event
    // and stored as an exact-size copy: the memory holds thousands of them,
    // and a string grown by doubling would keep up to twice its size.
    thread_local std::string written;
    written.clear();
    try {
        shared::write_json(event, written);
    } catch (const Error& e) {
        kLog.error("failed to serialize recent event: {}", e.display());
        return;
    }
    std::string json(written);
    if (written.capacity() > kKeptWriteBuffer) std::string().swap(written);
    std::unique_lock lock(mutex_);
    deque_.push(std::chrono::steady_clock::now(), std::move(json));
}

Reading SharedBoundedVecDeque::reading_all() const {
    std::shared_lock lock(mutex_);
    return deque_.reading_from(0);
}

Reading SharedBoundedVecDeque::reading_after(Instant instant) const {
    std::shared_lock lock(mutex_);
    return deque_.reading_from(deque_.first_at_or_after(instant));
}

std::string SharedBoundedVecDeque::next_piece(Reading& reading, std::size_t bytes) const {
    std::shared_lock lock(mutex_);
    return deque_.next_piece(reading, bytes);
}

std::size_t SharedBoundedVecDeque::size() const {
    std::shared_lock lock(mutex_);
    return deque_.size();
}

}  // namespace vz::log_memory
