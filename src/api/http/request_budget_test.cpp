/*
 * Checks the accounting that bounds how many bytes users may hold at once, first on the shared
 * budget directly and then through the holder a connection uses. The holder cases are data: a
 * sequence is a list of steps, and one parameterised test replays it against a new budget,
 * comparing the budget's total after each step. When the holder goes out of scope the total must
 * be zero and the user's whole share free again, so a sequence may end with bytes still held.
 */
#include "api/http/request_budget.hpp"
#include "platform/os/memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace vz::api::http {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t kCovered = HeldRequestBytes::kCoveredByConnection;
constexpr std::size_t kBlock = HeldRequestBytes::kBlock;
constexpr uid_t kUser = 501;

// ---- RequestBudget -----------------------------------------------------------------

TEST(RequestBudget, BoundsUsersAndTellsItsMemoryReturnOfWhatComesBack) {
    int given_back = 0;
    // The callback is expected once the returned bytes have passed the 500 given here: after the
    // first return they stand at 400 and nothing runs, after the second at 800 and it has run
    // once.
    RequestBudget budget({.per_user = 1000, .total = 4000},
                         std::make_shared<platform::MemoryReturn>(500, [&] { ++given_back; }));
    EXPECT_EQ(budget.take(501, 400), std::nullopt);
    EXPECT_EQ(budget.take(502, 400), std::nullopt);
    // 400 held plus 601 is 1001, one past the per-user limit; the 400 of user 502 does not count
    // towards it. The refusal must leave the total at 400 + 400 = 800.
    EXPECT_EQ(budget.take(501, 601), Refusal::user_limit);
    EXPECT_EQ(budget.held(), 800u);
    budget.give_back(501, 400);
    EXPECT_EQ(given_back, 0);
    budget.give_back(502, 400);
    EXPECT_EQ(given_back, 1);
    EXPECT_EQ(budget.held(), 0u);
    // Without a memory return, nothing but the counting.
    RequestBudget bare({.per_user = 1000, .total = 4000});
    // Taking exactly the per-user limit is allowed; only going past it is refused.
    EXPECT_EQ(bare.take(501, 1000), std::nullopt);
    bare.give_back(501, 1000);
    EXPECT_EQ(bare.held(), 0u);
}

// ---- HeldRequestBytes ----------------------------------------------------------------

// What a connection takes or gives back: request bytes, or reply bytes.
enum class Op { take, give_back, take_reply, give_back_reply };

// Amounts are changes while budget_after is a total, so the expected value of a row depends on the
// rows before it.
struct Step {
    Op op;
    std::size_t amount;
    // For a take: whether it was taken (and for a request, why not).
    HeldRequestBytes::Outcome outcome;
    // What the shared budget holds afterwards.
    std::size_t budget_after;
};

struct Sequence {
    const char* name;
    bool root;
    std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and names the sequence in failures;
// without it the parameter would be printed as raw bytes.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

constexpr auto kTaken = HeldRequestBytes::Outcome::taken;
constexpr auto kOverConnection = HeldRequestBytes::Outcome::over_connection;
constexpr auto kOverShare = HeldRequestBytes::Outcome::over_share;
// A quarter of the user's share, so that a request refused for the connection's limit cannot be
// mistaken for one refused for the share.
constexpr std::size_t kConnectionLimit = 256 * KiB;
constexpr ShareLimits kShares{.per_user = 1 * MiB, .total = 4 * MiB};

// What the budget holds for a connection holding `held` bytes: nothing
// within the connection's own place, whole blocks past it.
constexpr std::size_t charged(std::size_t held) {
    // Rounds the excess up to whole blocks: kCovered + 1 costs one kBlock, kCovered + kBlock + 1
    // costs two. The comparison comes first because the unsigned subtraction would wrap for
    // smaller values.
    return held <= kCovered ? 0 : (held - kCovered + kBlock - 1) / kBlock * kBlock;
}

class Held : public ::testing::TestWithParam<Sequence> {};

TEST_P(Held, TakeAndGiveBackUntilNothingIsHeld) {
    auto budget = std::make_shared<RequestBudget>(kShares);
    {
        // Root is passed as no user at all. The inner scope destroys the holder before the final
        // checks, which depend on its destructor having returned everything.
        HeldRequestBytes held(budget, GetParam().root ? std::nullopt : std::optional(kUser), kConnectionLimit);
        for (const Step& step : GetParam().steps) {
            SCOPED_TRACE(::testing::Message() << "op " << int(step.op) << " amount " << step.amount);
            switch (step.op) {
                case Op::take: EXPECT_EQ(held.take(step.amount), step.outcome); break;
                // Give-backs report nothing, so the outcome in their rows is not read; the tables
                // fill it with kTaken.
                case Op::give_back: held.give_back(step.amount); break;
                // A reply take only says yes or no, so kOverShare in such a row checks that it was
                // refused, not the reason.
                case Op::take_reply: EXPECT_EQ(held.take_reply(step.amount), step.outcome == kTaken); break;
                case Op::give_back_reply: held.give_back_reply(step.amount); break;
            }
            EXPECT_EQ(budget->held(), step.budget_after);
        }
    }
    EXPECT_EQ(budget->held(), 0u);
    // The user's own count is back at zero: their whole share can be taken again.
    EXPECT_EQ(budget->take(kUser, kShares.per_user), std::nullopt);
}

// In the share sequence, 1 MiB + kCovered is charged as exactly 1 MiB, the full share. One more
// byte would need another block, so requests and replies are both refused and the total stays put.
// Giving back 1 MiB leaves kCovered held, which costs nothing, and the next byte is charged a
// block again. Root is charged nothing, yet its request bytes still stop at the connection's
// limit.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Held,
    ::testing::Values(
        Sequence{"small_requests_stay_within_the_connections_place",
                 false,
                 {{Op::take, 10 * KiB, kTaken, 0},
                  {Op::take, 6 * KiB, kTaken, 0},
                  {Op::take, 1, kTaken, kBlock},
                  {Op::give_back, 1, kTaken, 0},
                  {Op::give_back, 16 * KiB, kTaken, 0}}},
        Sequence{"requests_and_replies_add_up",
                 false,
                 {{Op::take_reply, 100 * KiB, kTaken, charged(100 * KiB)},
                  {Op::take, 20 * KiB, kTaken, charged(120 * KiB)},
                  {Op::give_back_reply, 60 * KiB, kTaken, charged(60 * KiB)},
                  {Op::give_back_reply, 40 * KiB, kTaken, charged(20 * KiB)},
                  {Op::give_back, 20 * KiB, kTaken, 0}}},
        Sequence{"request_bytes_are_bounded_per_connection_and_replies_are_not",
                 false,
                 {{Op::take, kConnectionLimit, kTaken, charged(kConnectionLimit)},
                  {Op::take, 1, kOverConnection, charged(kConnectionLimit)},
                  {Op::take_reply, 512 * KiB, kTaken, charged(kConnectionLimit + 512 * KiB)},
                  {Op::give_back, kConnectionLimit, kTaken, charged(512 * KiB)},
                  {Op::give_back_reply, 512 * KiB, kTaken, 0}}},
        Sequence{"nothing_is_taken_past_the_users_share",
                 false,
                 {{Op::take_reply, 1 * MiB + kCovered, kTaken, 1 * MiB},
                  {Op::take, 1, kOverShare, 1 * MiB},
                  {Op::take_reply, 1, kOverShare, 1 * MiB},
                  {Op::give_back_reply, 1 * MiB, kTaken, 0},
                  {Op::take, 1, kTaken, kBlock},
                  {Op::give_back, 1, kTaken, 0},
                  {Op::give_back_reply, kCovered, kTaken, 0}}},
        Sequence{"a_connection_that_ends_holding_gives_it_all_back",
                 false,
                 {{Op::take, 100 * KiB, kTaken, charged(100 * KiB)},
                  {Op::take_reply, 300 * KiB, kTaken, charged(400 * KiB)}}},
        Sequence{"root_takes_nothing_shared",
                 true,
                 {{Op::take_reply, 10 * MiB, kTaken, 0},
                  {Op::take, kConnectionLimit, kTaken, 0},
                  {Op::take, 1, kOverConnection, 0},
                  {Op::give_back, kConnectionLimit, kTaken, 0},
                  {Op::give_back_reply, 10 * MiB, kTaken, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vz::api::http
