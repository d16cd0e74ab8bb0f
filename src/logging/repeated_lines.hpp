#pragma once
// The repeated lines (see repeated_line.hpp) of one owner: the daemon's state,
// the server, a login, a version check. Each kind of line an owner's work can
// cause over and over is throttled apart, and only against that owner's own
// occurrences; the lines are made on first use and go with the owner, so one
// owner's failures never hold back another's, and nothing an owner held back
// is reported after it is gone (what is held back when it goes is reported
// then, by whoever destroys it).
//
//   constexpr log::LineKind kFailedChecks{"failed_checks"};
//   owner.repeated_lines().of(kFailedChecks).occur([...](log::RepeatedLine::Due due) { ... });
//
// A kind is a constant of static storage: its address names it.

#include "logging/repeated_line.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vz::log {

struct LineKind {
    std::string_view name;
};

class RepeatedLines {
public:
    explicit RepeatedLines(RepeatedLine::Clock::duration interval = std::chrono::seconds(10),
                           std::shared_ptr<RepeatedLine::Timing> timing = RepeatedLine::steady_timing())
        : interval_(interval), timing_(std::move(timing)) {}
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // The line of `kind`, made on first use; it lives as long as this set.
    // Safe from any thread.
    RepeatedLine& of(const LineKind& kind);

private:
    const RepeatedLine::Clock::duration interval_;
    const std::shared_ptr<RepeatedLine::Timing> timing_;
    std::mutex mutex_;
    std::map<const LineKind*, std::unique_ptr<RepeatedLine>> lines_;  // guarded by mutex_
};

}  // namespace vz::log
