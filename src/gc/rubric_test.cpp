/*
 * Pins the free-space arithmetic with fixed numbers: whole plans for pairs of total and available
 * bytes, then single steps on a Rubric with one or two fields changed. The expected values are
 * exact to the byte, so a change in rounding or in the order of operations shows up here.
 */
#include "gc/rubric.hpp"

#include <gtest/gtest.h>

namespace vz::gc {
namespace {

using volumes::Capacity;

TEST(Rubric, PlansFollowTheFreeSpaceArithmetic) {
    struct Case {
        std::uint64_t total, available;
        Plan expected;
    };
    // First row: 20 % of 1000 GB is 200 GB and 150 GB is free, so 50 GB is missing and the 5 %
    // extra makes it 52.5 GB. The 100 GB row has 5.25 GB to free yet does not run, because 25 % is
    // free.
    const Case cases[] = {
        {1'000'000'000'000, 150'000'000'000, {true, false, 52'500'000'000}},
        {1'000'000'000'000, 200'000'000'000, {false, false, 0}},  // exactly the desired amount
        {1'000'000'000'000, 250'000'000'000, {false, false, 0}},
        {100'000'000'000, 25'000'000'000, {false, false, 5'250'000'000}},  // buffer floor, 25 % free
        {500'000'000'000, 20'000'000'000, {true, true, 84'000'000'000}},
        {1'000'000'000'000, 199'600'000'000, {true, false, 420'000'000}},
        {0, 0, {true, true, 31'500'000'000}},
        {1'000'000'000'000, 50'000'000'000, {true, true, 157'500'000'000}},  // 5 % equals urgent
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rubric{}.plan(Capacity::try_from(c.available, c.total)), c.expected)
            << c.available << " of " << c.total;
}

TEST(Rubric, ShareIsTotalDividedByHundredOverTarget) {
    const auto capacity = Capacity::try_from(0, 1'000'000'000'000);
    Rubric rubric;
    rubric.upgrade_buffer = 0;
    rubric.target_percent = 11;
    // The exact share is 110 GB; one byte less is expected because 100 / 11 is inexact and the
    // quotient loses its fraction.
    EXPECT_EQ(rubric.desired_free_bytes(capacity), 109'999'999'999u);
    rubric.target_percent = 3;
    EXPECT_EQ(rubric.desired_free_bytes(capacity), 29'999'999'999u);
    rubric.target_percent = 0;
    EXPECT_EQ(rubric.desired_free_bytes(capacity), 0u);
}

TEST(Rubric, ZeroTargetAndZeroHysteresis) {
    Rubric rubric;
    rubric.target_percent = 0;
    EXPECT_EQ(rubric.desired_free_bytes(Capacity::try_from(1, 1'000'000'000'000'000)), 30'000'000'000u);
    EXPECT_FALSE(rubric.plan(Capacity::try_from(10'000'000'000, 1'000'000'000'000)).execute_gc);  // 1 % free
    // 1 GB of 1000 GB is 0.1 %, which counts as 0 in whole percent.
    EXPECT_TRUE(rubric.plan(Capacity::try_from(1'000'000'000, 1'000'000'000'000)).execute_gc);   // 0 % free

    Rubric no_hysteresis;
    no_hysteresis.hysteresis_percent = 0;
    EXPECT_EQ(no_hysteresis.bytes_to_gc(Capacity::try_from(150'000'000'000, 1'000'000'000'000)), 50'000'000'000u);
}

TEST(Rubric, RelaxLowersOnlyTheTargetAndStopsAtZero) {
    Rubric rubric;
    rubric.relax();
    EXPECT_EQ(rubric.debug(),
              "Rubric { upgrade_buffer: 30000000000, urgent_percent: 5, target_percent: 19, hysteresis_percent: 5 }");
    rubric.target_percent = 0;
    rubric.relax();
    EXPECT_EQ(rubric.target_percent, 0);
}

TEST(Plan, DebugForm) { EXPECT_EQ(Plan{}.debug(), "Plan { execute_gc: false, urgent: false, bytes_to_free: 0 }"); }

}  // namespace
}  // namespace vz::gc
