/*
 * Checks which branch of a select wins, that losing branches are gone when it returns, and how
 * join and timeout pass on values and errors. The small coroutines act as branches: some end at
 * once, others sleep while a Tracked in their frame keeps a counter raised, so a counter back at
 * zero proves the frames were destroyed. Each test hands one coroutine to test::run and does its
 * checks inside it, or after it where the runtime's end is the subject. Counters and flags are
 * shared by reference, so they must outlive the branches using them.
 */
#include "runtime/select.hpp"

#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Counts live instances, so a test can see that a loser's frame was destroyed.
struct Tracked {
    // Keep it as a named local and don't copy it: a copy would skip this increment but still run
    // the decrement.
    explicit Tracked(std::atomic<int>& live) : live(live) { ++live; }
    ~Tracked() { --live; }
    std::atomic<int>& live;
};

awaitable<int> ready(int v) { co_return v; }

awaitable<std::string> never(std::atomic<int>& live) {
    // An awaitable's body starts only when it is run, so the counter shows branches that have
    // started, not calls to never().
    Tracked guard(live);
    co_await sleep(std::chrono::hours(1));
    co_return "never";
}

TEST(Select, BiasedPrefersTheEarliestReadyBranch) {
    test::run([]() -> awaitable<void> {
        for (int round = 0; round < 20; ++round) {
            auto [reload_tx, reload_rx] = channel<int>(1);
            CancellationToken token;
            co_await reload_tx.send(1);
            token.cancel();
            // All three branches are ready before the select starts, so only the start order can
            // decide, in each of the 20 rounds.
            auto won = co_await select_biased(reload_rx.recv(), token.cancelled(), ready(3));
            EXPECT_EQ(won.index(), 0u);
        }
        CancellationToken token;
        token.cancel();
        // Nothing is sent on this channel, so branch 0 has to wait and the tie is between branches
        // 1 and 2.
        auto [tx, rx] = channel<int>(1);
        auto won = co_await select_biased(rx.recv(), token.cancelled(), ready(3));
        EXPECT_EQ(won.index(), 1u);
    }());
}

TEST(Select, FairSpreadsTiesOverBranches) {
    test::run([]() -> awaitable<void> {
        std::set<std::size_t> winners;
        // Stops as soon as all three have won. With an even spread, one given branch would miss
        // 200 rounds with a chance of (2/3)^200, so a false failure is not a concern.
        for (int round = 0; round < 200 && winners.size() < 3; ++round)
            winners.insert((co_await select_fair(ready(0), ready(1), ready(2))).index());
        EXPECT_EQ(winners.size(), 3u);
    }());
}

TEST(Select, LosersAreCancelledAndDestroyedBeforeSelectReturns) {
    test::run([]() -> awaitable<void> {
        std::atomic<int> live{0};
        auto [tx, rx] = channel<int>(1);
        // The sender is a parameter, not a capture: parameters move into the coroutine's frame,
        // while captures would die with the temporary lambda at the end of this statement.
        spawn("sender", [](Sender<int> tx) -> awaitable<void> {
            co_await sleep(10ms);
            co_await tx.send(5);
        }(std::move(tx)));
        auto won = co_await select_fair(never(live), rx.recv(), never(live));
        EXPECT_EQ(won.index(), 1u);
        EXPECT_EQ(won.get<1>(), 5);
        // Read with no co_await since the select, so nothing could have cleaned up the losers in
        // between.
        EXPECT_EQ(live, 0);
    }());
}

TEST(Select, LoserBlockedInAChannelDoesNotConsumeItsItem) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        CancellationToken token;
        spawn("canceller", [](CancellationToken t) -> awaitable<void> {
            co_await sleep(10ms);
            t.cancel();
        }(token));
        auto won = co_await select_biased(rx.recv(), token.cancelled());
        EXPECT_EQ(won.index(), 1u);
        // A cancelled receive that was still queued in the channel could swallow this item, and
        // the recv below would then not get it.
        co_await tx.send(9);
        EXPECT_EQ(co_await rx.recv(), 9);
    }());
}

// The item arrives while the winning branch still runs: the receiving branch
// is woken, but it has lost by the time it resumes, so it leaves the item.
TEST(Select, LoserWokenJustAsAnotherBranchWinsLeavesItsItem) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        auto send_then_win = [](Sender<int> tx) -> awaitable<void> {
            co_await sleep(20ms);  // the receiving branch is waiting by now
            // try_send does not suspend, so this branch ends before the woken receiver, which
            // shares its executor, can run.
            EXPECT_EQ(tx.try_send(7), TrySend::sent);
        };
        auto won = co_await select_biased(send_then_win(tx), rx.recv());
        EXPECT_EQ(won.index(), 0u);
        EXPECT_EQ(rx.try_recv(), 7);
    }());
}

TEST(Select, WinnerExceptionIsRethrown) {
    test::run([]() -> awaitable<void> {
        std::atomic<int> live{0};
        auto failing = []() -> awaitable<int> {
            throw Error("branch failed");
            // Never reached, but it makes the lambda a coroutine; without it the throw would leave
            // the call itself, before any select existed.
            co_return 0;
        };
        try {
            co_await select_biased(failing(), never(live));
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "branch failed");
        }
        EXPECT_EQ(live, 0);
    }());
}

TEST(Select, AbortingTheSelectingTaskDestroysEveryBranch) {
    test::run([]() -> awaitable<void> {
        std::atomic<int> live{0};
        auto task = spawn("selector", [](std::atomic<int>& live) -> awaitable<void> {
            co_await select_fair(never(live), never(live));
        }(live));
        // Without this wait the abort could come before the branches start, and a zero count would
        // prove nothing.
        co_await test::wait_until([&live] { return live == 2; }, "both branches to start");
        task.abort();
        EXPECT_TRUE((co_await task.join()).is_cancelled());
        EXPECT_EQ(live, 0);
    }());
}

TEST(Select, TheEndOfTheRuntimeDestroysTasksWaitingForBranches) {
    // The branches' waits are destroyed with the runtime's pending work; the
    // tasks waiting for them, in a select or a join, must go too, with what
    // their frames hold.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<int> live{0};
    // This coroutine returns while both spawned tasks are still parked, so it is the runtime's end
    // that has to destroy them.
    test::run([](std::shared_ptr<int> held, std::atomic<int>& live) -> awaitable<void> {
        spawn("selecting", [](std::shared_ptr<int>, std::atomic<int>& live) -> awaitable<void> {
            co_await select_biased(never(live), never(live));
        }(held, live));
        spawn("joining", [](std::shared_ptr<int>, std::atomic<int>& live) -> awaitable<void> {
            co_await join(never(live), never(live));
        }(std::move(held), live));
        co_await test::wait_until([&live] { return live == 4; }, "every branch to start");
    }(std::move(held), live));
    EXPECT_EQ(live, 0);
    // The last local owner was moved into the second task, so an expired pointer means that both
    // task frames are gone.
    EXPECT_TRUE(watch.expired());
}

// A branch that, once cancelled, unwinds until `release` fires, whatever
// else is cancelled meanwhile (as a branch does whose clean-up awaits).
awaitable<void> slow_to_unwind(std::atomic<int>& live, std::atomic<int>& unwinding, CancellationToken release) {
    Tracked guard(live);
    try {
        co_await sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
    }
    // Clears the cancellation already received, which would make the next co_await throw, and
    // ignores later ones. It comes before the increment, so a test that sees the count knows the
    // branch can no longer be interrupted.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    ++unwinding;
    co_await release.cancelled();
}

awaitable<void> after(std::chrono::milliseconds delay) { co_await sleep(delay); }

// The outer select's winner cancels the inner select, whose branches take a
// while to unwind; the task is aborted meanwhile, a second cancellation of the
// inner select. It still returns only once its branches have ended.
TEST(Select, ReturnsOnlyAfterEveryBranchEndedThoughCancelledTwice) {
    test::run([]() -> awaitable<void> {
        std::atomic<int> live{0};
        std::atomic<int> unwinding{0};
        // Starts at -1 so that a task that never got to the store is not mistaken for a count of
        // zero.
        std::atomic<int> live_at_return{-1};
        CancellationToken release;
        auto task = spawn("selector", [](std::atomic<int>& live, std::atomic<int>& unwinding, CancellationToken release,
                                         std::atomic<int>& live_at_return) -> awaitable<void> {
            try {
                co_await select_biased(after(10ms), select_biased(slow_to_unwind(live, unwinding, release),
                                                                  slow_to_unwind(live, unwinding, release)));
            } catch (const boost::system::system_error&) {
            }
            live_at_return = live.load();
        }(live, unwinding, release, live_at_return));
        co_await test::wait_until([&unwinding] { return unwinding == 2; }, "the inner branches to unwind");
        task.abort();
        co_await sleep(20ms);  // time for the abort to reach the inner select
        // Only now can the inner branches end; had the select returned early, live_at_return would
        // be 2.
        release.cancel();
        co_await task.join();
        EXPECT_EQ(live_at_return, 0);
        EXPECT_EQ(live, 0);
    }());
}

// A value that counts its moves and throws on the one given.
struct Fragile {
    explicit Fragile(int throw_at) : throw_at(throw_at) {}
    // The count travels along the chain of moves, so the first move makes it 1 and a throw_at of 0
    // never matches.
    Fragile(Fragile&& other) : moves(other.moves + 1), throw_at(other.throw_at) {
        if (moves == throw_at) throw Error("moved once too often");
    }
    int moves = 0;
    int throw_at;
};

awaitable<Fragile> fragile(int throw_at) { co_return Fragile(throw_at); }

// Ends after a while unless cancelled first; tells which.
awaitable<void> note_cancellation(bool& cancelled) {
    try {
        co_await sleep(200ms);
    } catch (const boost::system::system_error&) {
        cancelled = true;
    }
}

TEST(Select, AWinnerWhoseValueCannotBeStoredFailsTheSelectAndCancelsTheLosers) {
    test::run([]() -> awaitable<void> {
        bool cancelled = false;
        // The loser starts first, so that it is running when the winner ends.
        auto won = co_await select_biased(note_cancellation(cancelled), fragile(0));
        // Storing the value is its last move, so this count names that move: if it is 5, the next
        // select's value throws on its fifth move, while being stored.
        const int moves_until_stored = won.get<1>().moves;
        EXPECT_TRUE(cancelled);
        cancelled = false;
        try {
            co_await select_biased(note_cancellation(cancelled), fragile(moves_until_stored));
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "moved once too often");
        }
        // The throw happens after the branch was recorded as first and the loser cancelled, so the
        // error is rethrown as the winner's and the flag is set.
        EXPECT_TRUE(cancelled);
    }());
}

TEST(Join, RunsBothToCompletion) {
    test::run([]() -> awaitable<void> {
        auto slow = []() -> awaitable<int> {
            co_await sleep(20ms);
            co_return 2;
        };
        // Results follow the order of the arguments, not the order in which the branches end.
        auto [a, b] = co_await join(ready(1), slow());
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 2);
    }());
}

TEST(Join, WaitsForTheOtherBranchBeforeRethrowing) {
    test::run([]() -> awaitable<void> {
        bool other_finished = false;
        auto failing = []() -> awaitable<void> {
            throw Error("first failed");
            co_return;
        };
        auto slow = [](bool& done) -> awaitable<void> {
            co_await sleep(20ms);
            done = true;
        };
        try {
            co_await join(failing(), slow(other_finished));
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "first failed");
        }
        // True only if join sat out the other branch's 20 ms after the first had already thrown.
        EXPECT_TRUE(other_finished);
    }());
}

TEST(Timeout, ElapsedIsDistinguishable) {
    test::run([]() -> awaitable<void> {
        std::atomic<int> live{0};
        try {
            co_await timeout(10ms, never(live));
            ADD_FAILURE() << "no time-out";
        } catch (const Error& e) {
            // Looks for Elapsed inside the error, which tells a time-out from an Error thrown by
            // the awaited work.
            EXPECT_NE(e.find<Elapsed>(), nullptr);
        }
        EXPECT_EQ(live, 0);
        EXPECT_EQ(co_await timeout(1s, ready(4)), 4);
    }());
}

}  // namespace
}  // namespace vz::rt
