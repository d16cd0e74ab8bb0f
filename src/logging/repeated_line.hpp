#pragma once
// Log lines that a peer can cause over and over (refused connections,
// malformed requests, clients that lag, failures of work it may ask for as
// often as it likes) pass at most once per interval; the line that passes
// tells how often the thing happened since the last one. What an interval
// held back is reported when it ends, by the line of the first occurrence
// held back, even when nothing happens after it.
// (What is held back when the line goes is logged as it goes, for the peer
// it was held back for.)
// What is held back is reported only into the log installed when it was held
// back: once that has been uninstalled, it is dropped with it.
// Each unprivileged peer's occurrences (see task_context.hpp) are counted
// apart from everyone else's, root's and the daemon's counted together: no
// one's lines hold back another's, and a peer's are reported for that peer,
// under its own line, against its own share of the log. A line keeps count
// for a bounded number of peers at once and forgets those that went quiet
// (a whole interval without an occurrence, nothing held back); a peer beyond
// the bound is not held back, its share of the log being the bound of what
// it adds.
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
// A line reads the time from its Timing: the steady clock, with that thread
// reporting what was held back, unless a test gives its own
// (manual_line_timing.hpp), whose time moves only when the test moves it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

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

    struct State;

    // Where a line reads the time, and what has what it held back reported
    // once its interval ends.
    class Timing {
    public:
        virtual ~Timing() = default;
        virtual Clock::time_point now() = 0;
        // Calls report_held_back(state, t) at a time t at or after `when`.
        virtual void report_at(Clock::time_point when, std::weak_ptr<State> state) = 0;
    };
    // The steady clock, and the logging layer's thread of late reports.
    static std::shared_ptr<Timing> steady_timing();
    // Logs what `state` (if it is still there) held back, when that is due at
    // `now`; otherwise returns when to try again.
    static std::optional<Clock::time_point> report_held_back(const std::weak_ptr<State>& state, Clock::time_point now);

    explicit RepeatedLine(Clock::duration interval = std::chrono::seconds(10),
                          std::shared_ptr<Timing> timing = steady_timing());
    // What is held back is reported now.
    ~RepeatedLine();
    RepeatedLine(const RepeatedLine&) = delete;
    RepeatedLine& operator=(const RepeatedLine&) = delete;

    // Counts one occurrence (of `amount`, say a number of lost messages).
    // When a line is due, `line` runs now, on this thread; else the
    // occurrence is held back until the interval ends. Safe from any thread.
    void occur(Line line, std::uint64_t amount = 1);

private:
    // The count kept for `peer`, made when there is room; none for a peer
    // beyond the bound. The caller holds peers_mutex_.
    std::shared_ptr<State> state_for(uid_t peer, Clock::time_point now);

    const Clock::duration interval_;
    const std::shared_ptr<Timing> timing_;
    // The daemon's and root's occurrences.
    const std::shared_ptr<State> own_;
    std::mutex peers_mutex_;
    std::unordered_map<uid_t, std::shared_ptr<State>> peers_;  // guarded by peers_mutex_
};

}  // namespace vz::log
