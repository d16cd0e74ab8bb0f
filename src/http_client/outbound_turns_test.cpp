/*
 * Checks the order and the limits by which OutboundTurns starts waiting items. A table of step
 * lists is replayed against a fresh instance per case, and a separate test covers taking items out
 * of the queues and the running count. Items are plain strings, so no transfer or thread is
 * involved.
 */
#include "http_client/outbound_turns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vz::http::detail {
namespace {

// Each limit is small enough to be reached in a few steps, and they differ where it matters: one
// user stops at 2, all users together at 3, and only own work can fill the fourth place.
constexpr TurnLimits small{.running = 4, .users_running = 3, .per_user = 2, .waiting = 2};

// One step: queue an item under a share ("q"), start what may start ("s"),
// or end a running item of a share ("e"). `then` is what the step leaves:
// for "q", whether the queue took the item; for "s", the items started in
// order; for "e", nothing.
struct Step {
    char op;
    Share share;
    std::string item;
    std::vector<std::string> started;
    bool taken = true;
};

struct TurnsCase {
    std::string name;
    std::vector<Step> steps;
};

// Queues are ordered by uid, so rising values make the turns go alice, bob, carol.
constexpr uid_t alice = 1000;
constexpr uid_t bob = 1001;
constexpr uid_t carol = 1002;

class OutboundTurnsTest : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(OutboundTurnsTest, StartsItemsInTurn) {
    OutboundTurns<std::string> turns(small);
    int step_number = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << step_number++);
        switch (step.op) {
        case 'q':
            EXPECT_EQ(turns.has_place(step.share), step.taken);
            // queue() does not check the limit itself, so a refused item is left out here.
            if (step.taken) turns.queue(step.share, step.item);
            break;
        case 's': {
            // Starts until nothing more may start, so a step lists all items that fit, not just
            // the next one.
            std::vector<std::string> started;
            while (auto next = turns.start_next()) started.push_back(next->second);
            EXPECT_EQ(started, step.started);
            break;
        }
        case 'e':
            // ended() lowers the counts without checking them, so a step may only name a share
            // that has an item running.
            turns.ended(step.share);
            break;
        }
    }
}

Step q(Share share, std::string item, bool taken = true) { return {'q', share, std::move(item), {}, taken}; }
Step s(std::vector<std::string> started) { return {'s', std::nullopt, "", std::move(started)}; }
Step e(Share share) { return {'e', share, ""}; }

// In the second case a1, b1 and c1 fill the three user places although a fourth place is free.
// When bob's item ends, the search goes on past carol, wraps round to alice, who runs one of her
// two, and starts a2.
INSTANTIATE_TEST_SUITE_P(
    Table, OutboundTurnsTest,
    ::testing::Values(
        TurnsCase{"OwnWorkTakesEveryPlace",
                  {q({}, "o1"), q({}, "o2"), s({"o1", "o2"}), q({}, "o3"), q({}, "o4"), q({}, "o5", false),
                   s({"o3", "o4"}), e({}), s({})}},
        TurnsCase{"UsersTakeTurnsWithinTheirCaps",
                  {q(alice, "a1"), q(alice, "a2"), q(bob, "b1"), q(carol, "c1"), s({"a1", "b1", "c1"}),
                   // Three users' places are taken: alice's second waits.
                   e(bob), s({"a2"}), e(alice), e(alice), e(carol), s({})}},
        TurnsCase{"AUserNeverRunsMoreThanTheirShare",
                  {q(alice, "a1"), q(alice, "a2"), s({"a1", "a2"}), q(alice, "a3"), s({}), e(alice), s({"a3"})}},
        TurnsCase{"UsersWaitWhileOwnWorkWaits",
                  {q({}, "o1"), q({}, "o2"), s({"o1", "o2"}), q({}, "o3"), q({}, "o4"), q(alice, "a1"),
                   s({"o3", "o4"}), q({}, "o5"), s({}),
                   // A place comes free: own work first, then the user.
                   e({}), s({"o5"}), e({}), s({"a1"})}},
        TurnsCase{"AFullQueueRefusesOnlyItsOwner",
                  {q(alice, "a1"), q(alice, "a2"), q(alice, "a3", false), q(bob, "b1"), q({}, "o1"),
                   s({"o1", "a1", "b1", "a2"})}},
        TurnsCase{"TurnsGoRoundTheUsers",
                  {q(alice, "a1"), q(bob, "b1"), q(carol, "c1"), s({"a1", "b1", "c1"}), q(alice, "a2"),
                   q(bob, "b2"), q(carol, "c2"),
                   // After carol, alice's turn comes again.
                   e(bob), s({"a2"}), e(alice), s({"b2"}), e(alice), s({"c2"})}}),
    [](const ::testing::TestParamInfo<TurnsCase>& info) { return info.param.name; });

TEST(OutboundTurns, TakesOutWaitingItemsAndCountsOnlyRunningOnes) {
    OutboundTurns<std::string> turns(small);
    turns.queue(alice, "a1");
    turns.queue(alice, "a2");
    turns.queue(bob, "b1");
    turns.queue({}, "o1");
    // Taking both of alice's items empties her queue, which is then dropped. An empty share sorts
    // before any uid, so o1 is visited ahead of b1.
    const auto taken = turns.take_waiting([](const std::string& item) { return item[0] == 'a'; });
    EXPECT_EQ(taken, (std::vector<std::string>{"a1", "a2"}));
    std::vector<std::string> waiting;
    turns.for_each_waiting([&](const std::string& item) { waiting.push_back(item); });
    EXPECT_EQ(waiting, (std::vector<std::string>{"o1", "b1"}));
    EXPECT_EQ(turns.running(), 0u);
    // The returned items are discarded, yet their places stay counted until ended() is called for
    // each share.
    while (turns.start_next()) {
    }
    EXPECT_EQ(turns.running(), 2u);
    turns.ended({});
    turns.ended(bob);
    EXPECT_EQ(turns.running(), 0u);
    EXPECT_TRUE(turns.has_place(alice));
}

}  // namespace
}  // namespace vz::http::detail
