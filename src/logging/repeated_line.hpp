#pragma once
// Log lines that a peer can cause over and over (refused connections,
// malformed requests, clients that lag, failures of work it may ask for as
// often as it likes) pass at most once per interval; the line that passes
// tells how often the thing happened since the last one.
//
//   static log::RepeatedLine failures;
//   if (const auto due = failures.occur())
//       kLog.warn({log::field("repeated", due->occurrences)}, "...");

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vz::log {

class RepeatedLine {
public:
    using Clock = std::chrono::steady_clock;

    struct Due {
        std::uint64_t occurrences;  // since the last line, this one included
        std::uint64_t amount;       // the sum of their amounts
    };

    explicit RepeatedLine(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

    // Counts one occurrence (of `amount`, say a number of lost messages);
    // what to log when its line is due, none when it is to stay silent.
    // Safe from any thread.
    std::optional<Due> occur(std::uint64_t amount = 1) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        ++due_.occurrences;
        due_.amount += amount;
        if (last_ && now - *last_ < interval_) return std::nullopt;
        last_ = now;
        return std::exchange(due_, Due{0, 0});
    }

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    Due due_{0, 0};
};

}  // namespace vz::log
