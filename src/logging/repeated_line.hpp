#pragma once
// Log lines that a peer can cause over and over (refused connections,
// malformed requests, clients that lag, failures of work it may ask for as
// often as it likes) pass at most once per interval; the line that passes
// tells how often the thing happened since the last one. What an interval
// held back is reported when it ends, by the line of the first occurrence
// held back, even when nothing happens after it, for whom that occurrence
// was (see task_context.hpp): it counts against that peer's share of the log.
// (What is held back when the line goes is logged by whoever destroys it.)
// What is held back is reported only into the log installed when it was held
// back: once that has been uninstalled, it is dropped with it.
// Occurrences for unprivileged peers and those for root or the daemon are
// counted apart, so that no peer's lines hold back root's or the daemon's.
// A line is a member of the object whose work it throttles, made and
// destroyed with it, never of static storage (repeated_lines.hpp keeps an
// owner's lines by kind).
//
//   log::RepeatedLine failures;
//   failures.occur([e = error.display()](log::RepeatedLine::Due due) {
//       kLog.warn({log::field("e", e), log::field("repeated", due.occurrences)}, "...");
//   });
//
// A line may run later, on a thread of the logging layer's own, so it keeps
// copies of what it shows, never references.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vz::log {

class RepeatedLine {
public:
    using Clock = std::chrono::steady_clock;

    struct Due {
        std::uint64_t occurrences;  // since the last line, this one included
        std::uint64_t amount;       // the sum of their amounts
    };

    // Logs the line for what is due.
    using Line = std::function<void(const Due&)>;

    explicit RepeatedLine(Clock::duration interval = std::chrono::seconds(10));
    // What is held back is reported now.
    ~RepeatedLine();
    RepeatedLine(const RepeatedLine&) = delete;
    RepeatedLine& operator=(const RepeatedLine&) = delete;

    // Counts one occurrence (of `amount`, say a number of lost messages).
    // When a line is due, `line` runs now, on this thread; else the
    // occurrence is held back until the interval ends. Safe from any thread.
    void occur(Line line, std::uint64_t amount = 1);

    struct State;

private:
    // The daemon's and root's occurrences, and the unprivileged peers'.
    std::shared_ptr<State> own_;
    std::shared_ptr<State> peers_;
};

}  // namespace vz::log
