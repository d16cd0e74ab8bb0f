#pragma once
// A repeated line's timing for tests: the time moves only when the test moves
// it, and what a line held back is reported on the test's own thread as the
// time passes its interval's end. So no interval lapses between two calls
// however slow the machine, and none needs waiting out.
//
//   auto timing = std::make_shared<log::ManualLineTiming>();
//   log::RepeatedLine line(100ms, timing);
//   ...
//   timing->advance(100ms);  // what `line` held back is logged by now

#include "logging/repeated_line.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vz::log {

class ManualLineTiming final : public RepeatedLine::Timing {
public:
    RepeatedLine::Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void report_at(RepeatedLine::Clock::time_point when, std::weak_ptr<RepeatedLine::State> state) override {
        std::lock_guard lock(mutex_);
        due_.emplace(when, std::move(state));
    }

    // Moves the time on by `step`, and reports, on this thread, what fell due
    // meanwhile.
    void advance(RepeatedLine::Clock::duration step) {
        RepeatedLine::Clock::time_point now;
        {
            std::lock_guard lock(mutex_);
            now_ += step;
            now = now_;
        }
        while (auto state = next_due(now)) {
            if (const auto again = RepeatedLine::report_held_back(*state, now)) report_at(*again, *state);
        }
    }

private:
    std::optional<std::weak_ptr<RepeatedLine::State>> next_due(RepeatedLine::Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (due_.empty() || due_.begin()->first > now) return std::nullopt;
        auto state = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        return state;
    }

    std::mutex mutex_;
    // Any start will do: only differences of it count.
    RepeatedLine::Clock::time_point now_{std::chrono::hours(1)};
    std::multimap<RepeatedLine::Clock::time_point, std::weak_ptr<RepeatedLine::State>> due_;
};

}  // namespace vz::log
