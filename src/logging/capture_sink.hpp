#pragma once
// A sink that keeps every record in memory, for tests.

#include "logging/sink.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vz::log {

class CaptureSink final : public Sink {
public:
    void write(std::string_view record) override {
        std::lock_guard lock(mutex_);
        records_.emplace_back(record);
    }

    std::vector<std::string> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // How many records hold `text`.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t found = 0;
        for (const auto& record : records_) found += record.find(text) != std::string::npos;
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace vz::log
