#include "runtime/single_flight.hpp"

#include "runtime/select.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Counts its runs, and the runs that were cancelled before they ended.
struct Counted {
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
};

awaitable<std::string> slow_answer(std::shared_ptr<Counted> counted, std::string answer,
                                   std::chrono::milliseconds delay) {
    ++counted->started;
    try {
        co_await sleep(delay);
    } catch (...) {
        ++counted->cancelled;
        throw;
    }
    co_return answer;
}

auto work(std::shared_ptr<Counted> counted, std::string answer, std::chrono::milliseconds delay = 200ms) {
    return [counted, answer, delay] { return slow_answer(counted, answer, delay); };
}

// A run works for whom its first caller works for: root's and the daemon's
// calls never join a run held to a user's share, nor one user's another's.
TEST(SingleFlight, CallsShareARunOnlyWithCallsForTheSamePeer) {
    test::run([]() -> awaitable<void> {
        SingleFlight<std::string> flights;
        auto counted = std::make_shared<Counted>();
        auto call_for = [&](std::optional<uid_t> peer, std::string answer) {
            return spawn_for(peer, "caller", flights.run("a", "t", work(counted, std::move(answer))));
        };
        auto user = call_for(1000, "user's");
        auto same_user = call_for(1000, "user's");
        auto other_user = call_for(1001, "other user's");
        auto own = call_for(std::nullopt, "own");
        EXPECT_EQ((co_await user.join()).value(), "user's");
        EXPECT_EQ((co_await same_user.join()).value(), "user's");
        EXPECT_EQ((co_await other_user.join()).value(), "other user's");
        EXPECT_EQ((co_await own.join()).value(), "own");
        EXPECT_EQ(counted->started, 3);
    }());
}

TEST(SingleFlight, CallsWithOneKeyShareARunAndOtherKeysRunApart) {
    test::run([]() -> awaitable<void> {
        SingleFlight<std::string> flights;
        auto counted = std::make_shared<Counted>();
        auto [ab, cd] = co_await join(join(flights.run("a", "t", work(counted, "first")),
                                           flights.run("a", "t", work(counted, "second"))),
                                      join(flights.run("a", "t", work(counted, "third")),
                                           flights.run("b", "t", work(counted, "other"))));
        EXPECT_EQ(std::get<0>(ab), "first");
        EXPECT_EQ(std::get<1>(ab), "first");
        EXPECT_EQ(std::get<0>(cd), "first");
        EXPECT_EQ(std::get<1>(cd), "other");
        EXPECT_EQ(counted->started, 2);
        // The run has ended: the next call makes a new one.
        EXPECT_EQ(co_await flights.run("a", "t", work(counted, "later")), "later");
        EXPECT_EQ(counted->started, 3);
    }());
}

awaitable<std::string> run_later(SingleFlight<std::string>& flights, std::shared_ptr<Counted> counted) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the test's flights, which outlive the join that awaits this
    co_await sleep(5ms);
    co_return co_await flights.run("a", "t", work(std::move(counted), "unused"));
}

TEST(SingleFlight, ACallerThatLeavesEndsTheRunOnlyWhenNobodyElseWaits) {
    test::run([]() -> awaitable<void> {
        SingleFlight<std::string> flights;
        auto counted = std::make_shared<Counted>();
        // The caller that started the run leaves; the other still gets its value.
        auto [left, stayed] =
            co_await join(select_biased(flights.run("a", "t", work(counted, "answer")), sleep(20ms)),
                          run_later(flights, counted));
        EXPECT_EQ(left.index(), 1u);
        EXPECT_EQ(stayed, "answer");
        EXPECT_EQ(counted->started, 1);
        EXPECT_EQ(counted->cancelled, 0);

        // Everybody leaves: the run is cancelled.
        auto gone = co_await select_biased(flights.run("a", "t", work(counted, "answer", 10s)), sleep(20ms));
        EXPECT_EQ(gone.index(), 1u);
        co_await test::wait_until([&] { return counted->cancelled == 1; }, "the abandoned run to be cancelled");
    }());
}

awaitable<int> failing() {
    co_await sleep(50ms);
    throw Error("no answer");
}

awaitable<std::string> failure_of(SingleFlight<int>& flights) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the test's flights, which outlive the join that awaits this
    try {
        co_await flights.run("k", "t", [] { return failing(); });
    } catch (const Error& e) {
        co_return e.display();
    }
    co_return "no failure";
}

TEST(SingleFlight, EveryCallerGetsTheRunsException) {
    test::run([]() -> awaitable<void> {
        SingleFlight<int> flights;
        auto [a, b] = co_await join(failure_of(flights), failure_of(flights));
        EXPECT_EQ(a, "no answer");
        EXPECT_EQ(b, "no answer");
    }());
}

}  // namespace
}  // namespace vz::rt
