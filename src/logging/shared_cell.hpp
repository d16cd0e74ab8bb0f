#pragma once
// A shared_ptr that threads read and replace concurrently. (libstdc++ 12's
// std::atomic<std::shared_ptr> releases its internal lock with relaxed order
// after a load, which the memory model and ThreadSanitizer count as a race.)

#include <memory>
#include <mutex>
#include <utility>

namespace vz::log::detail {

template <class T>
class SharedCell {
public:
    constexpr SharedCell() = default;
    explicit SharedCell(std::shared_ptr<T> value) : value_(std::move(value)) {}

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The previous value is released after the lock.
    void store(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace vz::log::detail
