#include "log_memory/bounded_deque.hpp"

#include <mutex>

namespace vz::log_memory {
namespace {

std::vector<shared::ResponseEvents> copies(const std::vector<const Stamped*>& entries) {
    std::vector<shared::ResponseEvents> out;
    out.reserve(entries.size());
    for (const Stamped* entry : entries) out.push_back(entry->event);
    return out;
}

}  // namespace

BoundedDeque::BoundedDeque(std::size_t capacity) : slots_(capacity) {}

void BoundedDeque::push(Instant stamp, shared::ResponseEvents event) {
    if (slots_.empty()) return;
    if (size_ == slots_.size()) {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
    slots_[(head_ + size_) % slots_.size()].emplace(Stamped{stamp, std::move(event)});
    ++size_;
}

std::vector<const Stamped*> BoundedDeque::from(std::size_t first) const {
    std::vector<const Stamped*> out;
    out.reserve(size_ - first);
    for (std::size_t i = first; i < size_; ++i) out.push_back(&at(i));
    return out;
}

std::vector<const Stamped*> BoundedDeque::fetch_after(Instant instant) const {
    // The number of leading entries stamped before `instant`.
    std::size_t low = 0, high = size_;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (at(mid).stamp < instant)
            low = mid + 1;
        else
            high = mid;
    }
    return from(low);
}

std::vector<const Stamped*> BoundedDeque::all() const { return from(0); }

void SharedBoundedVecDeque::push(shared::ResponseEvents event) {
    std::unique_lock lock(mutex_);
    deque_.push(std::chrono::steady_clock::now(), std::move(event));
}

std::vector<shared::ResponseEvents> SharedBoundedVecDeque::copy_all() const {
    std::shared_lock lock(mutex_);
    return copies(deque_.all());
}

std::vector<shared::ResponseEvents> SharedBoundedVecDeque::copy_after(Instant instant) const {
    std::shared_lock lock(mutex_);
    return copies(deque_.fetch_after(instant));
}

}  // namespace vz::log_memory
