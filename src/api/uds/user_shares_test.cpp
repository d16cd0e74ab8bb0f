#include "api/uds/user_shares.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <vector>

namespace vz::api {
namespace {

// One take (amount above 0) or give-back (below 0) by a user, what the take
// is refused for, and what all users hold afterwards.
struct Step {
    uid_t user;
    long amount;
    std::optional<Refusal> refusal;
    std::size_t held_after;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

constexpr ShareLimits kLimits{.per_user = 10, .total = 30};
constexpr uid_t kAnn = 501, kBob = 502, kCarl = 503, kDora = 504;

class Shares : public ::testing::TestWithParam<Sequence> {};

TEST_P(Shares, TakeAndGiveBackUntilNothingIsHeld) {
    UserShares shares(kLimits);
    std::set<uid_t> users;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "user " << step.user << " amount " << step.amount);
        users.insert(step.user);
        if (step.amount > 0)
            EXPECT_EQ(shares.take(step.user, std::size_t(step.amount)), step.refusal);
        else
            EXPECT_EQ(shares.give_back(step.user, std::size_t(-step.amount)), step.held_after);
        EXPECT_EQ(shares.held(), step.held_after);
    }
    EXPECT_EQ(shares.held(), 0u);
    // Every user's own count is back at zero too: each may take their whole share again.
    for (uid_t user : users) {
        EXPECT_EQ(shares.take(user, kLimits.per_user), std::nullopt) << user;
        EXPECT_EQ(shares.give_back(user, kLimits.per_user), 0u) << user;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Shares,
    ::testing::Values(
        Sequence{"one_user_up_to_their_share",
                 {{kAnn, 6, {}, 6},
                  {kAnn, 4, {}, 10},
                  {kAnn, 1, Refusal::user_limit, 10},
                  {kAnn, -4, {}, 6},
                  {kAnn, 4, {}, 10},
                  {kAnn, -10, {}, 0}}},
        // Whoever takes must leave at least as much free for the others as
        // they then hold.
        Sequence{"users_share_the_total_fairly",
                 {{kAnn, 10, {}, 10},
                  {kBob, 10, {}, 20},
                  {kCarl, 6, Refusal::total_limit, 20},
                  {kCarl, 5, {}, 25},
                  {kCarl, 1, Refusal::total_limit, 25},
                  {kAnn, -10, {}, 15},
                  {kCarl, 1, {}, 16},
                  {kBob, -10, {}, 6},
                  {kCarl, -6, {}, 0}}},
        Sequence{"a_give_back_by_a_user_holding_nothing_changes_nothing",
                 {{kDora, -5, {}, 0},
                  {kAnn, 3, {}, 3},
                  {kDora, -2, {}, 3},
                  {kAnn, -3, {}, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vz::api
