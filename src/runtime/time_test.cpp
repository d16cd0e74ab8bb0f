#include "runtime/time.hpp"

#include "runtime/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr auto period = 40ms;

// How long after the start each of four ticks is taken, when the task is
// busy for 2.5 periods after the first tick.
struct LateTickCase {
    MissedTick missed;
    // Expected tick times in periods since the start (+/- a quarter period).
    double expected[4];
};

class IntervalAfterAStall : public testing::TestWithParam<LateTickCase> {};

TEST_P(IntervalAfterAStall, DeliversMissedTicksAsConfigured) {
    const auto c = GetParam();
    test::run([](LateTickCase c) -> awaitable<void> {
        Interval interval(period, c.missed);
        const auto start = Clock::now();
        for (int i = 0; i < 4; ++i) {
            co_await interval.tick();
            const double at = std::chrono::duration<double>(Clock::now() - start) / period;
            EXPECT_NEAR(at, c.expected[i], 0.25) << "tick " << i;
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
        LateTickCase{MissedTick::delay, {0, 2.5, 3.5, 4.5}}));

TEST(Interval, FirstTickIsImmediateAndResetPostponesTheNext) {
    test::run([]() -> awaitable<void> {
        Interval interval(period);
        const auto start = Clock::now();
        co_await interval.tick();
        EXPECT_LT(Clock::now() - start, period / 4);
        co_await sleep(period / 2);
        interval.reset();  // next tick one period from now, not from the start
        co_await interval.tick();
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start) / period;
        EXPECT_NEAR(elapsed, 1.5, 0.25);
    }());
}

TEST(Sleep, WaitsAtLeastTheDuration) {
    test::run([]() -> awaitable<void> {
        const auto start = Clock::now();
        co_await sleep(20ms);
        EXPECT_GE(Clock::now() - start, 20ms);
    }());
}

}  // namespace
}  // namespace vz::rt
