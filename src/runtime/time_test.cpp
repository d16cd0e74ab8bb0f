#include "runtime/time.hpp"

#include "runtime/test_support.hpp"
#include "error/test_support.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr auto period = 200ms;

// A timer never fires early, but a busy machine may wake a task arbitrarily
// late. So each tick is checked by when it says it was due, against the
// moments the test saw around it, never against the start with a slack.
struct Tick {
    Clock::time_point due;
    Clock::time_point taken;  // when the tick returned
};

bool on_grid(Clock::time_point due, Clock::time_point first) { return (due - first) % period == Duration::zero(); }

// Four ticks, the task busy for 2.5 periods after the first; `free` is when
// it was free again.
struct AfterAStall {
    std::array<Tick, 4> ticks;
    Clock::time_point free;
};

AfterAStall ticks_after_a_stall(MissedTick missed) {
    return test::run([](MissedTick missed) -> awaitable<AfterAStall> {
        Interval interval(period, missed);
        AfterAStall seen;
        for (int i = 0; i < 4; ++i) {
            const auto due = co_await interval.tick();
            seen.ticks[i] = {due, Clock::now()};
            if (i == 0) {
                std::this_thread::sleep_for(period * 5 / 2);  // the task is busy
                seen.free = Clock::now();
            }
        }
        co_return seen;
    }(missed));
}

TEST(IntervalAfterAStall, NoTickIsTakenBeforeItIsDue) {
    for (const MissedTick missed : {MissedTick::burst, MissedTick::skip, MissedTick::delay}) {
        const auto seen = ticks_after_a_stall(missed);
        for (std::size_t i = 0; i < seen.ticks.size(); ++i)
            EXPECT_LE(seen.ticks[i].due, seen.ticks[i].taken) << static_cast<int>(missed) << " tick " << i;
        // The late tick is due a period after the first was due, or (the
        // first itself taken late) after it was taken.
        EXPECT_GE(seen.ticks[1].due - period, seen.ticks[0].due) << static_cast<int>(missed);
        EXPECT_LE(seen.ticks[1].due - period, seen.ticks[0].taken) << static_cast<int>(missed);
    }
}

// Ticks 1 and 2 fell due during the stall and come back to back; the next
// stays on the original grid.
TEST(IntervalAfterAStall, BurstDeliversTheMissedTicksAtOnce) {
    const auto seen = ticks_after_a_stall(MissedTick::burst);
    const auto first = seen.ticks[0].due;
    EXPECT_LT(seen.ticks[2].due, seen.free);
    EXPECT_EQ(seen.ticks[2].due, first + 2 * period);
    EXPECT_EQ(seen.ticks[3].due, first + 3 * period);
}

// The late tick fires once; the next falls on the original grid, the first
// grid point after the late one was taken.
TEST(IntervalAfterAStall, SkipDropsTheMissedTicks) {
    const auto seen = ticks_after_a_stall(MissedTick::skip);
    const auto first = seen.ticks[0].due;
    const Tick& late = seen.ticks[1];
    const Tick& next = seen.ticks[2];
    EXPECT_TRUE(on_grid(next.due, first));
    EXPECT_GT(next.due, seen.free);
    EXPECT_LE(next.due - period, late.taken);
    // A period after it, or the first grid point after it was taken late.
    const Tick& last = seen.ticks[3];
    EXPECT_TRUE(on_grid(last.due, first));
    EXPECT_GE(last.due, next.due + period);
    EXPECT_LE(last.due - period, next.taken);
}

// The late tick fires once; the next is a full period after it was taken,
// off the original grid.
TEST(IntervalAfterAStall, DelayCountsTheNextPeriodFromTheLateTick) {
    const auto seen = ticks_after_a_stall(MissedTick::delay);
    const Tick& late = seen.ticks[1];
    const Tick& next = seen.ticks[2];
    EXPECT_GE(next.due - period, seen.free);
    EXPECT_LE(next.due - period, late.taken);
    EXPECT_GE(seen.ticks[3].due - period, next.due);
    EXPECT_LE(seen.ticks[3].due - period, next.taken);
}

TEST(Interval, FirstTickIsImmediateAndResetPostponesTheNext) {
    test::run([]() -> awaitable<void> {
        Interval interval(period);
        const auto made = Clock::now();
        EXPECT_LE(co_await interval.tick(), made);  // due when the interval was made
        co_await sleep(period / 2);
        const auto before_reset = Clock::now();
        interval.reset();  // next tick one period from now, not from the start
        const auto after_reset = Clock::now();
        const auto due = co_await interval.tick();
        EXPECT_GE(due - period, before_reset);
        EXPECT_LE(due - period, after_reset);
        EXPECT_LE(due, Clock::now());
    }());
}

TEST(Sleep, WaitsAtLeastTheDuration) {
    test::run([]() -> awaitable<void> {
        const auto start = Clock::now();
        co_await sleep(20ms);
        EXPECT_GE(Clock::now() - start, 20ms);
    }());
}

TEST(RuntimeErrors, AreTypedErrorReports) {
    EXPECT_TRUE(vz::test::is_in_error_family(Elapsed{}));
    EXPECT_TRUE(vz::test::is_in_error_family(ChannelClosed{}));
    EXPECT_TRUE(vz::test::is_in_error_family(BroadcastError::lagged(3)));
    EXPECT_TRUE(vz::test::is_in_error_family(JoinError::cancelled("worker")));
}

}  // namespace
}  // namespace vz::rt
