#include "auth/login_pace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vz::auth {
namespace {

using namespace std::chrono_literals;
using Clock = LoginPace::Clock;

struct Case {
    const char* name;
    std::vector<Clock::duration> arrivals;  // from the start
    std::vector<Clock::duration> turns;     // from the start
};

// A burst of three, then one a second, for one user.
TEST(LoginPaceTest, AUsersLoginsStartABurstAtOnceThenOneAPeriod) {
    const std::vector<Case> cases = {
        {"a burst at once", {0s, 0s, 0s}, {0s, 0s, 0s}},
        {"then one a period", {0s, 0s, 0s, 0s, 0s}, {0s, 0s, 0s, 1s, 2s}},
        {"spaced out, never waiting", {0s, 1s, 2s, 3s, 4s}, {0s, 1s, 2s, 3s, 4s}},
        {"the burst grows back", {0s, 0s, 0s, 0s, 10s, 10s, 10s, 10s}, {0s, 0s, 0s, 1s, 10s, 10s, 10s, 11s}},
        {"late arrivals wait for the queue", {0s, 0s, 0s, 0s, 0s, 500ms}, {0s, 0s, 0s, 1s, 2s, 3s}},
    };
    for (const Case& c : cases) {
        LoginPace pace({3, 1s});
        const Clock::time_point start{};
        for (std::size_t i = 0; i < c.arrivals.size(); ++i)
            EXPECT_EQ(pace.take_turn(1000, start + c.arrivals[i]) - start, c.turns[i]) << c.name << ", login " << i;
    }
}

TEST(LoginPaceTest, RootNeverWaitsAndEachUserHasTurnsOfItsOwn) {
    LoginPace pace({1, 1s});
    const Clock::time_point start{};
    EXPECT_EQ(pace.take_turn(1000, start), start);
    EXPECT_EQ(pace.take_turn(1000, start), start + 1s);
    EXPECT_EQ(pace.take_turn(2000, start), start);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(pace.take_turn(std::nullopt, start), start);
    // Many users seen: the idle ones are forgotten, one whose turns reach
    // beyond now is not.
    for (int i = 0; i < 8; ++i) pace.take_turn(1000, start);  // turns up to 9 s
    for (uid_t user = 3000; user < 3200; ++user) pace.take_turn(user, start + 5s);
    EXPECT_EQ(pace.take_turn(1000, start + 5s), start + 10s);
}

}  // namespace
}  // namespace vz::auth
