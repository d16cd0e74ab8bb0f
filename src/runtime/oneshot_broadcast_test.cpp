/*
 * Tests the one-shot reply, the broadcast channel and the cancellation token, mostly with one side
 * in a spawned task and the other in the test body. For the one-shot, each end marks itself gone
 * in the shared state when it is dropped, which is how the other end learns of it. The broadcast
 * tests cover lagging, closing and late subscribers, and the token test covers waiting both around
 * and after the cancel.
 */
#include "runtime/broadcast.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Oneshot, DeliversTheAnswerAcrossTasks) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = oneshot<std::string>();
        spawn("answer", [](OneshotSender<std::string> tx) -> awaitable<void> {
            co_await sleep(10ms);
            EXPECT_TRUE(std::move(tx).send("done"));
        }(std::move(tx)));
        EXPECT_EQ(co_await rx.recv(), "done");
    }());
}

TEST(Oneshot, TellsDroppedUnanswered) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = oneshot<int>();
        spawn("drop", [](OneshotSender<int> tx) -> awaitable<void> {
            co_await sleep(10ms);
            // Leaving the scope destroys `dropped`, which sets sender_gone and wakes the receiver
            // with no value stored. The moved-from parameter holds no state, so its own destructor
            // does nothing.
            auto dropped = std::move(tx);
        }(std::move(tx)));
        // The wait ends because sender_gone makes the condition return a filled outer optional
        // around an empty inner one; an empty outer one would mean keep waiting.
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }());
}

TEST(Oneshot, SenderSeesTheReceiverGone) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = oneshot<int>();
        EXPECT_FALSE(tx.receiver_gone());
        { auto dropped = std::move(rx); }
        EXPECT_TRUE(tx.receiver_gone()) << "known before anything is sent";
        EXPECT_FALSE(std::move(tx).send(1));
        // Nothing is awaited in this body, so this statement is what makes the lambda a coroutine.
        co_return;
    }());
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
    // 50 keeps 64: 64 values behind are all delivered, 65 lose exactly one.
    struct Case {
        int sent;
        std::uint64_t missed;
    };
    // With 64 values kept, 70 sends overwrite 0 to 5, so 6 are missed and reading resumes at 6.
    for (auto c : {Case{64, 0}, Case{65, 1}, Case{70, 6}}) {
        test::run([](Case c) -> awaitable<void> {
            auto [tx, rx] = broadcast<int>(50);
            for (int i = 0; i < c.sent; ++i) tx.send(i);
            { auto drop = std::move(tx); }
            auto first = co_await rx.recv();
            int expected_next = 0;
            if (c.missed > 0) {
                EXPECT_FALSE(first);
                if (first) co_return;
                EXPECT_TRUE(first.error().is_lagged());
                EXPECT_EQ(first.error().missed(), c.missed);
                EXPECT_EQ(std::string(first.error().what()), "channel lagged by " + std::to_string(c.missed));
                expected_next = static_cast<int>(c.missed);  // the oldest value still kept
            } else {
                EXPECT_TRUE(first);
                if (!first) co_return;
                EXPECT_EQ(first.value(), 0);
                expected_next = 1;
            }
            // The lag report uses up no kept value: after 70 sends, the loop still reads 6 to 69.
            for (int i = expected_next; i < c.sent; ++i) {
                auto got = co_await rx.recv();
                EXPECT_TRUE(got);
                if (!got) co_return;
                EXPECT_EQ(got.value(), i);
            }
            auto end = co_await rx.recv();
            EXPECT_FALSE(end);
            if (!end) {
                EXPECT_TRUE(end.error().is_closed());
                EXPECT_STREQ(end.error().what(), "channel closed");
            }
        }(c));
    }
}

TEST(Broadcast, EveryReceiverGetsItsOwnCopy) {
    test::run([]() -> awaitable<void> {
        auto [tx, first] = broadcast<std::string>(4);
        auto second = tx.subscribe();
        // The result counts the receivers subscribed at that moment: two here, three once `late`
        // has joined.
        EXPECT_EQ(tx.send("a"), 2u);
        auto late = tx.subscribe();  // sees only what is sent after it subscribed
        EXPECT_EQ(tx.send("b"), 3u);
        EXPECT_EQ((co_await first.recv()).value(), "a");
        EXPECT_EQ((co_await second.recv()).value(), "a");
        EXPECT_EQ((co_await late.recv()).value(), "b");
    }());
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherTask) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = broadcast<int>(1);
        spawn("sender", [](BroadcastSender<int> tx) -> awaitable<void> {
            co_await sleep(10ms);
            tx.send(42);
        }(tx));
        // The body keeps its own `tx`, so the channel cannot close before the 42 arrives.
        EXPECT_EQ((co_await rx.recv()).value(), 42);
    }());
}

TEST(CancellationToken, WakesItsWaitersAndStaysFired) {
    test::run([]() -> awaitable<void> {
        CancellationToken token;
        auto waiter = spawn("waiter", [](CancellationToken t) -> awaitable<int> {
            co_await t.cancelled();
            co_return 1;
        }(token));
        // The waiter may or may not have begun to wait by now; it must finish in both cases, since
        // the token stays fired.
        token.cancel();
        EXPECT_EQ((co_await waiter.join()).value(), 1);
        EXPECT_TRUE(token.is_cancelled());
        co_await token.cancelled();  // a late waiter completes at once
    }());
}

}  // namespace
}  // namespace vz::rt
