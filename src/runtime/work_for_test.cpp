#include "runtime/work_for.hpp"

#include "error/error.hpp"
#include "logging/current_span.hpp"
#include "logging/span_record.hpp"
#include "logging/task_context.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vz::rt {
namespace {

using boost::asio::awaitable;

// Whom the work worked for when it began and once it resumed after a wait,
// and whom the task it started worked for.
struct Seen {
    std::optional<uid_t> at_start;
    std::optional<uid_t> after_wait;
    std::optional<uid_t> in_its_task;
};

awaitable<std::optional<uid_t>> whom() { co_return log::current_peer_uid(); }

awaitable<Seen> observe() {
    Seen seen;
    seen.at_start = log::current_peer_uid();
    co_await sleep(std::chrono::milliseconds(5));
    seen.after_wait = log::current_peer_uid();
    seen.in_its_task = (co_await spawn("started", whom()).join()).value();
    co_return seen;
}

TEST(WorkFor, TheWorkAndWhatItStartsAreThePeersAndTheCallerStaysItsOwn) {
    struct Case {
        std::optional<uid_t> task;
        std::optional<uid_t> work;
    };
    for (const Case c : {Case{std::nullopt, 1000}, Case{1000, std::nullopt}, Case{1000, 2000}}) {
        test::run([](Case c) -> awaitable<void> {
            auto caller = spawn_for(c.task, "caller", [](std::optional<uid_t> work) -> awaitable<void> {
                const std::optional<uid_t> before = log::current_peer_uid();
                const Seen seen = co_await work_for(work, observe());
                EXPECT_EQ(seen.at_start, work);
                EXPECT_EQ(seen.after_wait, work);
                EXPECT_EQ(seen.in_its_task, work);
                EXPECT_EQ(log::current_peer_uid(), before);
            }(c.work));
            EXPECT_TRUE((co_await caller.join()).ok());
        }(c));
    }
}

// Work handed on from the part, as an item in a channel, is handed on for
// the user: the item is for whom the task that awaits its send works for.
TEST(WorkFor, AnItemTheWorkSendsIsThePeers) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(2);
        co_await work_for(1000, tx.send(1));
        co_await tx.send(2);
        auto users = co_await rx.recv_with_peer();
        auto roots = co_await rx.recv_with_peer();
        EXPECT_EQ(users->peer, std::optional<uid_t>(1000));
        EXPECT_EQ(roots->peer, std::nullopt);
    }());
}

// While one part of a task works for a user, the task's other parts go on
// working for whom the task works for.
TEST(WorkFor, OtherPartsOfTheTaskAreNotTheUsersMeanwhile) {
    test::run([]() -> awaitable<void> {
        auto [a, b] = co_await join(work_for(1000, observe()), []() -> awaitable<std::optional<uid_t>> {
            co_await sleep(std::chrono::milliseconds(2));
            co_return log::current_peer_uid();
        }());
        EXPECT_EQ(a.after_wait, std::optional<uid_t>(1000));
        EXPECT_EQ(b, std::nullopt);
        EXPECT_EQ(log::current_peer_uid(), std::nullopt);
    }());
}

TEST(WorkFor, TheWorkStartsWithTheCallersSpansAndKeepsItsOwn) {
    test::run([]() -> awaitable<void> {
        auto outer = std::make_shared<const log::SpanRecord>(
            log::SpanRecord{"veltrane_zivi", "outer", log::Level::info, {}, log::current_span()});
        auto ctx = log::enter_span(outer);
        co_await work_for(1000, [](std::shared_ptr<const log::SpanRecord> outer) -> awaitable<void> {
            EXPECT_EQ(log::current_span(), outer);
            auto own = std::make_shared<const log::SpanRecord>(
                log::SpanRecord{"veltrane_zivi", "own", log::Level::info, {}, log::current_span()});
            log::enter_span(own);
            co_await sleep(std::chrono::milliseconds(1));
            EXPECT_EQ(log::current_span(), own);
        }(outer));
        EXPECT_EQ(log::current_span(), outer);
        log::exit_span(*ctx, outer.get());
    }());
}

TEST(WorkFor, AFailureIsRethrownAndCancellingTheCallerCancelsTheWork) {
    test::run([]() -> awaitable<void> {
        EXPECT_THROW(co_await work_for(1000, []() -> awaitable<void> {
                         co_await sleep(std::chrono::milliseconds(1));
                         throw Error("refused");
                     }()),
                     Error);
        // The work has begun (it waits for an hour) before the caller is
        // cancelled, however long the task takes to start.
        CancellationToken token;
        auto [begun, has_begun] = oneshot<bool>();
        auto waiting = spawn("waiting", [](CancellationToken token, OneshotSender<bool> begun) -> awaitable<void> {
            co_await select_biased(token.cancelled(),
                                   work_for(1000, [](OneshotSender<bool> begun) -> awaitable<void> {
                                       std::move(begun).send(true);
                                       co_await sleep(std::chrono::hours(1));
                                   }(std::move(begun))));
        }(token, std::move(begun)));
        EXPECT_EQ(co_await has_begun.recv(), std::optional<bool>(true));
        token.cancel();
        EXPECT_TRUE((co_await waiting.join()).ok());
    }());
}

// What work given an owner uses is there until the work's last frame is gone,
// also when its task is dropped: the task's frame goes first, the part's after.
TEST(WorkFor, AnOwnerOutlivesTheWorkOfADroppedTask) {
    auto whole_at_the_end = std::make_shared<std::atomic<bool>>(false);
    test::run([](std::shared_ptr<std::atomic<bool>> seen) -> awaitable<void> {
        // The task is dropped once its work has begun, however long that takes.
        auto [begun, has_begun] = oneshot<bool>();
        auto task = spawn("dropped", [](std::shared_ptr<std::atomic<bool>> seen, OneshotSender<bool> begun) -> awaitable<void> {
            auto owner = std::make_shared<int>(7);
            co_await work_for(1000, owner, [](const int& value, std::shared_ptr<std::atomic<bool>> seen, OneshotSender<bool> begun) -> awaitable<void> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the owner's, which work_for keeps alive
                struct ReadAtTheEnd {
                    const int& value;
                    std::shared_ptr<std::atomic<bool>> seen;
                    ~ReadAtTheEnd() { *seen = value == 7; }
                } read_at_the_end{value, std::move(seen)};
                std::move(begun).send(true);
                co_await sleep(std::chrono::hours(1));
            }(*owner, std::move(seen), std::move(begun)));
        }(std::move(seen), std::move(begun)));
        EXPECT_EQ(co_await has_begun.recv(), std::optional<bool>(true));
        Handle::current().drop_spawned_tasks();
        EXPECT_TRUE((co_await task.join()).is_cancelled());
    }(whole_at_the_end));
    EXPECT_TRUE(*whole_at_the_end);
}

// A scope for another user is for synchronous code: one held across a
// suspension would leave the work after it to whom the task works for, and
// the checked build stops there.
TEST(PeerScopeDeathTest, HeldAcrossASuspensionStopsTheCheckedBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "only the checked build asserts";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto held_across_a_wait = []() -> awaitable<void> {
        const log::PeerScope user(1000);
        co_await sleep(std::chrono::milliseconds(1));
    };
    EXPECT_DEATH(test::run([](auto held) -> awaitable<void> { co_await spawn("task", held()).join(); }(held_across_a_wait)),
                 "held across a co_await");
}

}  // namespace
}  // namespace vz::rt
