/*
 * Tests the bounded channel for item order, closing, senders that wait for room, and the order in
 * which root's and users' items are taken. Each body is a coroutine given to test::run, with
 * further senders in spawned tasks. The channel ends once its last sender is gone, so bodies move
 * their own sender into a short scope to drop it at a chosen moment. Sleeps let a spawned task
 * reach its waiting send first.
 */
#include "runtime/channel.hpp"

#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Channel, DrainsBufferedItemsBeforeReportingClosed) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(50);
        co_await tx.send(1);
        co_await tx.send(2);
        { auto drop = std::move(tx); }
        EXPECT_EQ(co_await rx.recv(), 1);
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }());
}

TEST(Channel, ClosesOnlyWhenTheLastSenderIsDropped) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        auto second = tx;
        { auto drop = std::move(tx); }
        // The sender is a parameter, not a capture: a coroutine keeps parameters in its own frame,
        // while captures would die with this temporary lambda at the end of the statement.
        auto task = spawn("late-sender", [](Sender<int> s) -> awaitable<void> {
            co_await sleep(20ms);
            co_await s.send(7);
        }(std::move(second)));
        // The buffer is still empty, but the task holds a live sender, so recv must wait for the 7
        // instead of reporting the end.
        EXPECT_EQ(co_await rx.recv(), 7);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        EXPECT_TRUE((co_await task.join()).ok());
    }());
}

TEST(Channel, FullChannelHoldsSendersBackUntilTheReceiverTakes) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        // Atomic because the producer may run on another thread; joining it below keeps this
        // reference valid for as long as the task uses it.
        std::atomic<int> sent{0};
        auto producer = spawn("producer", [](Sender<int> s, std::atomic<int>& sent) -> awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                co_await s.send(i);
                ++sent;
            }
        }(tx, sent));
        co_await sleep(50ms);
        EXPECT_EQ(sent.load(), 1);  // one in the buffer, the second send waits
        EXPECT_EQ(tx.try_send(99), TrySend::full);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await rx.recv(), i);
        EXPECT_TRUE((co_await producer.join()).ok());
        EXPECT_EQ(sent.load(), 3);
    }());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        co_await tx.send(1);
        auto blocked = spawn("blocked-sender", [](Sender<int> s) -> awaitable<void> { co_await s.send(2); }(tx));
        co_await sleep(20ms);
        { auto drop = std::move(rx); }
        auto joined = co_await blocked.join();
        EXPECT_TRUE(joined.is_error());
        // A failed EXPECT does not end the test, and ASSERT macros use a plain return, which a
        // coroutine may not contain; this exit keeps error() from being read on a success.
        if (!joined.is_error()) co_return;
        EXPECT_NE(joined.error().find<ChannelClosed>(), nullptr);
        EXPECT_EQ(joined.error().display(), "channel closed");
        EXPECT_EQ(tx.try_send(3), TrySend::closed);
    }());
}

TEST(Channel, CloseRefusesSendsButKeepsBufferedItems) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(100);
        co_await tx.send(5);
        rx.close();
        EXPECT_EQ(tx.try_send(6), TrySend::closed);
        EXPECT_EQ(co_await rx.recv(), 5);
    }());
}

// A task that sends `first`, then `second`, which waits for room.
awaitable<void> sends(Sender<int> tx, int first, int second) {
    co_await tx.send(first);
    co_await tx.send(second);
}

TEST(Channel, RootFirstTakesRootsItemsBeforeTheUsersThatFillIt) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1, Order::root_first);
        auto user = spawn_for(65534, "user", sends(tx, 1, 2));
        co_await sleep(20ms);
        // The user's first item fills the users' room and its second waits;
        // root's has room of its own and is taken first, as root's.
        EXPECT_EQ(tx.try_send(3), TrySend::sent);
        { auto drop = std::move(tx); }
        std::vector<std::pair<int, std::optional<uid_t>>> taken;
        while (auto item = co_await rx.recv_with_peer()) taken.emplace_back(item->value, item->peer);
        // The 3 was sent last yet comes first, without a peer; 1 and 2 keep their order and carry
        // the uid given to spawn_for.
        EXPECT_EQ(taken, (std::vector<std::pair<int, std::optional<uid_t>>>{
                             {3, std::nullopt}, {1, 65534}, {2, 65534}}));
        EXPECT_TRUE((co_await user.join()).ok());
    }());
}

TEST(Channel, InArrivalOrderRootWaitsForRoomLikeEveryone) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        auto user = spawn_for(65534, "user", sends(tx, 1, 2));
        co_await sleep(20ms);
        // In the default order there is one shared place, and the user's 1 already holds it.
        EXPECT_EQ(tx.try_send(3), TrySend::full);
        EXPECT_EQ(co_await rx.recv(), 1);
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_TRUE((co_await user.join()).ok());
    }());
}

TEST(Channel, ManyProducersOnWorkerThreadsDeliverEverything) {
    constexpr int producers = 8;
    constexpr int per_producer = 2000;
    auto received = test::run([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = channel<int>(1000);
        for (int p = 0; p < producers; ++p) {
            spawn("producer", [](Sender<int> s, int p) -> awaitable<void> {
                // Gives each item a number of its own: producer 3 at step 5 sends 6005. The range,
                // 0 to 15999, matches the size of `seen`.
                for (int i = 0; i < per_producer; ++i) co_await s.send(p * per_producer + i);
            }(tx, p));
        }
        { auto drop = std::move(tx); }
        std::vector<int> seen(producers * per_producer, 0);
        while (auto v = co_await rx.recv()) ++seen[*v];
        co_return seen;
    }());
    // A lost item would leave 0 here, and one delivered twice would leave 2.
    for (int count : received) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vz::rt
