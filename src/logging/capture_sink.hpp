#pragma once
// A sink that keeps every record in memory, for tests.

#include "logging/sink.hpp"
#include "logging/task_context.hpp"

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::log {

class CaptureSink final : public Sink {
public:
    void write(std::string_view record) override {
        std::lock_guard lock(mutex_);
        records_.emplace_back(record);
        peers_.push_back(current_peer_uid());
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

    // For whom each record holding `text` was written (none: root's or the
    // daemon's own), in order.
    std::vector<std::optional<uid_t>> peers_of(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::optional<uid_t>> found;
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (records_[i].find(text) != std::string::npos) found.push_back(peers_[i]);
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
    std::vector<std::optional<uid_t>> peers_;
};

}  // namespace vz::log
