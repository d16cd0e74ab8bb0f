#include "log_memory/bounded_deque.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"

#include <mutex>

namespace vz::log_memory {
namespace {

constexpr log::Target kLog{"veltrane_zivi::log_memory"};

// The largest write buffer a thread keeps between events.
constexpr std::size_t kKeptWriteBuffer = 64 * 1024;

}  // namespace

BoundedDeque::BoundedDeque(std::size_t capacity) : slots_(capacity) {}

void BoundedDeque::push(Instant stamp, std::string json) {
    if (slots_.empty()) return;
    if (size_ == slots_.size()) {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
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

std::string BoundedDeque::json_array_from(std::size_t first) const {
    std::size_t bytes = 2;
    for (std::size_t i = first; i < size_; ++i) bytes += at(i).json.size() + 1;
    std::string out;
    out.reserve(bytes);
    out.push_back('[');
    for (std::size_t i = first; i < size_; ++i) {
        if (i != first) out.push_back(',');
        out.append(at(i).json);
    }
    out.push_back(']');
    return out;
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

std::string SharedBoundedVecDeque::json_array_all() const {
    std::shared_lock lock(mutex_);
    return deque_.json_array_from(0);
}

std::string SharedBoundedVecDeque::json_array_after(Instant instant) const {
    std::shared_lock lock(mutex_);
    return deque_.json_array_from(deque_.first_at_or_after(instant));
}

std::size_t SharedBoundedVecDeque::size() const {
    std::shared_lock lock(mutex_);
    return deque_.size();
}

}  // namespace vz::log_memory
