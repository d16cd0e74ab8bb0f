#include "logging/repeated_line.hpp"

#include "logging/stack.hpp"
#include "logging/task_context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vz::log {

namespace {

// What is held back, logged for whom it was held back for.
struct HeldLine {
    RepeatedLine::Due due;
    RepeatedLine::Line line;
    std::optional<uid_t> held_for;
    // The log installation it was held back under: it is reported into
    // that one only, never into a later one.
    std::weak_ptr<detail::Stack> held_in;

    // Logged for the peer it was held back for, whoever reports it: the
    // thread of late reports, or whatever destroys the line (the daemon's
    // own work, as its owner ends), with that one's spans.
    void log() const noexcept {
        if (held_in.lock() != detail::installed_stack()) return;
        try {
            const PeerScope peer(held_for);
            line(due);
        } catch (...) {
            // Logging does not fail; a line that throws all the same is lost.
        }
    }
};

}  // namespace

struct RepeatedLine::State {
    State(Clock::duration every, std::optional<uid_t> counted_for) : interval(every), peer(counted_for) {}

    // What counting one occurrence now makes due at once, and when what it
    // held back is to be reported (when no report is to come yet).
    struct Counted {
        std::optional<Due> due;
        std::optional<Clock::time_point> report_at;
    };
    // `line` is kept when the occurrence is the first held back.
    Counted count(Line& line, std::uint64_t amount, Clock::time_point now);

    // What is due now, and the line to log it; nothing when nothing is held
    // back. Another report is to come at the returned time when the interval
    // has not ended yet.
    struct Report {
        std::optional<HeldLine> now;
        std::optional<Clock::time_point> again;
    };
    Report report_held(Clock::time_point now);

    // Nothing held back or being reported, and a whole interval since the
    // last line: forgetting the count changes nothing.
    bool quiet(Clock::time_point now);

    const Clock::duration interval;
    const std::optional<uid_t> peer;  // whose occurrences are counted
    // Held while a late report is logged, and by the destructor: once the
    // line is gone, none of its reports is still being logged.
    std::mutex reporting;
    std::mutex mutex;
    std::optional<Clock::time_point> last;
    Due due{0, 0};
    Line held;               // the line of the first occurrence held back
    std::weak_ptr<detail::Stack> held_in;  // the log installed meanwhile
    bool scheduled = false;  // a report of what is held back is to come
};

namespace {

// How many peers' counts one line keeps at most.
constexpr std::size_t kTrackedPeers = 64;

// The thread that reports what repeated lines held back once their interval
// ends. It starts with the first line held back and lives as long as the
// process: lines kept in objects of static storage may still hold something
// back while the program ends.
class LateReports {
public:
    static LateReports& instance() {
        static auto* reports = new LateReports();  // never destroyed, see above
        return *reports;
    }

    void report_at(RepeatedLine::Clock::time_point when, std::weak_ptr<RepeatedLine::State> state) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        due_.emplace(when, std::move(state));
        woken_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                woken_.wait(lock);
                continue;
            }
            const auto first = due_.begin()->first;
            if (RepeatedLine::Clock::now() < first) {
                woken_.wait_until(lock, first);
                continue;
            }
            std::vector<std::weak_ptr<RepeatedLine::State>> ready;
            const auto now = RepeatedLine::Clock::now();
            while (!due_.empty() && due_.begin()->first <= now) {
                ready.push_back(std::move(due_.begin()->second));
                due_.erase(due_.begin());
            }
            lock.unlock();
            for (const auto& weak : ready) {
                if (const auto again = RepeatedLine::report_held_back(weak, now)) {
                    std::lock_guard relock(mutex_);
                    due_.emplace(*again, weak);
                }
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    std::multimap<RepeatedLine::Clock::time_point, std::weak_ptr<RepeatedLine::State>> due_;
    bool started_ = false;
};

class SteadyTiming final : public RepeatedLine::Timing {
public:
    RepeatedLine::Clock::time_point now() override { return RepeatedLine::Clock::now(); }
    void report_at(RepeatedLine::Clock::time_point when, std::weak_ptr<RepeatedLine::State> state) override {
        LateReports::instance().report_at(when, std::move(state));
    }
};

}  // namespace

std::shared_ptr<RepeatedLine::Timing> RepeatedLine::steady_timing() {
    // Never destroyed, as the thread of late reports: a line may be made
    // while the program ends.
    static const auto* steady = new std::shared_ptr<Timing>(std::make_shared<SteadyTiming>());
    return *steady;
}

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::report_held_back(const std::weak_ptr<State>& weak,
                                                                             Clock::time_point now) {
    const auto state = weak.lock();
    if (!state) return std::nullopt;
    std::lock_guard reporting(state->reporting);
    auto report = state->report_held(now);
    if (report.now) report.now->log();
    return report.again;
}

RepeatedLine::State::Report RepeatedLine::State::report_held(Clock::time_point now) {
    std::lock_guard lock(mutex);
    if (due.occurrences == 0 || !held) {
        scheduled = false;
        return {};
    }
    // A later occurrence passed in the meantime: what it left is due an
    // interval after it.
    if (last && now - *last < interval) return {std::nullopt, *last + interval};
    last = now;
    scheduled = false;
    return {HeldLine{std::exchange(due, Due{0, 0}), std::exchange(held, nullptr), peer, held_in}, std::nullopt};
}

RepeatedLine::State::Counted RepeatedLine::State::count(Line& line, std::uint64_t amount, Clock::time_point now) {
    std::lock_guard lock(mutex);
    ++due.occurrences;
    due.amount += amount;
    if (!last || now - *last >= interval) {
        last = now;
        held = nullptr;
        return {std::exchange(due, Due{0, 0}), std::nullopt};
    }
    if (!held) {
        held = std::move(line);
        held_in = detail::installed_stack();
    }
    if (scheduled) return {};
    scheduled = true;
    return {std::nullopt, *last + interval};
}

bool RepeatedLine::State::quiet(Clock::time_point now) {
    const std::unique_lock being_reported(reporting, std::try_to_lock);
    if (!being_reported.owns_lock()) return false;
    std::lock_guard lock(mutex);
    return due.occurrences == 0 && !scheduled && (!last || now - *last >= interval);
}

RepeatedLine::RepeatedLine(Clock::duration interval, std::shared_ptr<Timing> timing)
    : interval_(interval), timing_(std::move(timing)), own_(std::make_shared<State>(interval, std::nullopt)) {}

RepeatedLine::~RepeatedLine() {
    std::vector<std::shared_ptr<State>> states{own_};
    for (const auto& [peer, state] : peers_) states.push_back(state);
    for (const auto& state : states) {
        const std::lock_guard reporting(state->reporting);
        std::optional<HeldLine> held;
        {
            std::lock_guard lock(state->mutex);
            if (state->due.occurrences > 0 && state->held)
                held.emplace(std::exchange(state->due, Due{0, 0}), std::exchange(state->held, nullptr), state->peer,
                             state->held_in);
        }
        if (held) held->log();
    }
}

std::shared_ptr<RepeatedLine::State> RepeatedLine::state_for(uid_t peer, Clock::time_point now) {
    if (auto found = peers_.find(peer); found != peers_.end()) return found->second;
    std::erase_if(peers_, [now](const auto& entry) { return entry.second->quiet(now); });
    if (peers_.size() >= kTrackedPeers) return nullptr;
    return peers_.emplace(peer, std::make_shared<State>(interval_, peer)).first->second;
}

void RepeatedLine::occur(Line line, std::uint64_t amount) {
    const auto now = timing_->now();
    const auto peer = current_peer_uid();
    std::shared_ptr<State> state = own_;
    State::Counted counted;
    if (peer) {
        // Counted while no one can forget the count.
        std::lock_guard lock(peers_mutex_);
        state = state_for(*peer, now);
        if (state) counted = state->count(line, amount, now);
    } else {
        counted = state->count(line, amount, now);
    }
    if (!state) counted.due = Due{1, amount};
    if (counted.due) line(*counted.due);
    if (counted.report_at) timing_->report_at(*counted.report_at, state);
}

}  // namespace vz::log
