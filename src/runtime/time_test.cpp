#include "runtime/time.hpp"

#include "runtime/test_support.hpp"
#include "error/test_support.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr auto period = 200ms;

// A timer never fires early, but a busy machine may wake its task late: a
// tick is expected no earlier than its time and less than half a period after
// it, which still tells every case apart.
void expect_tick_at(double at, double expected, int tick) {
    EXPECT_GE(at, expected - 0.05) << "tick " << tick;
    EXPECT_LT(at, expected + 0.45) << "tick " << tick;
}

// How long after the start each of four ticks is taken, when the task is
// busy for 2.5 periods after the first tick.
struct LateTickCase {
    MissedTick missed;
    // Expected tick times in periods since the start.
    double expected[4];
    // Whether each tick is timed from the one before it, so that a late
    // wake-up moves every later tick too: each is then checked against the
    // one before it rather than against the start.
    bool carries_over = false;
};

class IntervalAfterAStall : public testing::TestWithParam<LateTickCase> {};

TEST_P(IntervalAfterAStall, DeliversMissedTicksAsConfigured) {
    const auto c = GetParam();
    test::run([](LateTickCase c) -> awaitable<void> {
        Interval interval(period, c.missed);
        const auto start = Clock::now();
        double previous = 0;
        for (int i = 0; i < 4; ++i) {
            co_await interval.tick();
            const double at = std::chrono::duration<double>(Clock::now() - start) / period;
            if (c.carries_over && i > 0)
                expect_tick_at(at - previous, c.expected[i] - c.expected[i - 1], i);
            else
                expect_tick_at(at, c.expected[i], i);
            previous = at;
            if (i == 0) std::this_thread::sleep_for(period * 5 / 2);  // the task is busy
        }
    }(c));
}

INSTANTIATE_TEST_SUITE_P(
    MissedTick, IntervalAfterAStall,
    testing::Values(
        // Ticks 1 and 2 fell due during the stall and come back to back.
        LateTickCase{MissedTick::burst, {0, 2.5, 2.5, 3}},
        // The late tick fires once; the next falls on the original grid.
        LateTickCase{MissedTick::skip, {0, 2.5, 3, 4}},
        // The late tick fires once; the next is a full period after it.
        LateTickCase{MissedTick::delay, {0, 2.5, 3.5, 4.5}, true}));

TEST(Interval, FirstTickIsImmediateAndResetPostponesTheNext) {
    test::run([]() -> awaitable<void> {
        Interval interval(period);
        const auto start = Clock::now();
        co_await interval.tick();
        EXPECT_LT(Clock::now() - start, period / 2);
        co_await sleep(period / 2);
        const auto reset_at = Clock::now();
        interval.reset();  // next tick one period from now, not from the start
        co_await interval.tick();
        // Counted from the reset, so that a late wake-up from the sleep moves nothing.
        const auto since_reset = std::chrono::duration<double>(Clock::now() - reset_at) / period;
        expect_tick_at(since_reset, 1.0, 1);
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
