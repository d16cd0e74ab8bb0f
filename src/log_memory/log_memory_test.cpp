#include "log_memory/task.hpp"

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

namespace vz::log_memory {
namespace {

using namespace std::chrono_literals;

shared::ResponseEvents event(int n) {
    return {shared::HashMismatchResponseEventV1{"/drv/" + std::to_string(n), {}, ""}};
}

std::string drv_of(const shared::ResponseEvents& e) {
    return std::get<shared::HashMismatchResponseEventV1>(e.v1).drv;
}

TEST(BoundedDeque, KeepsTheNewestAndDropsTheOldest) {
    BoundedDeque deque(10'000);
    const Instant t0{};
    for (int n = 1; n <= 10'001; ++n) deque.push(t0 + std::chrono::seconds(n), event(n));
    const auto all = deque.all();
    ASSERT_EQ(all.size(), 10'000u);
    EXPECT_EQ(drv_of(all.front()->event), "/drv/2");
    EXPECT_EQ(drv_of(all.back()->event), "/drv/10001");
}

TEST(BoundedDeque, FetchAfterIncludesEqualStampsAcrossTheWrap) {
    BoundedDeque deque(4);
    const Instant t0{};
    EXPECT_TRUE(deque.fetch_after(t0).empty());
    for (int n = 1; n <= 6; ++n) deque.push(t0 + std::chrono::seconds(n), event(n));  // holds 3..6, wrapped
    struct Case {
        int at;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"/drv/3", "/drv/4", "/drv/5", "/drv/6"}},
        {3, {"/drv/3", "/drv/4", "/drv/5", "/drv/6"}},
        {5, {"/drv/5", "/drv/6"}},
        {6, {"/drv/6"}},
        {7, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const Stamped* s : deque.fetch_after(t0 + std::chrono::seconds(c.at))) got.push_back(drv_of(s->event));
        EXPECT_EQ(got, c.expected) << "at " << c.at;
    }
}

struct TaskFixture : ::testing::Test {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::Installation logging{log::Filter::parse("trace"), sink, false};
    rt::Runtime runtime{2};

    bool logged(std::string_view text) const {
        for (const auto& record : sink->records())
            if (record.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(TaskFixture, LaggingIsLoggedAndTheTaskGoesOn) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = rt::broadcast<shared::ResponseEvents>(50);
        rt::CancellationToken token;
        auto [memory, task] = create(std::move(receiver), token);
        for (int n = 1; n <= 65; ++n) sender.send(event(n));  // one more than the 64 kept
        auto running = rt::spawn("log-memory", std::move(task).execute());
        while (memory->copy_all().size() < 64) co_await rt::sleep(1ms);
        sender.send(event(66));
        while (memory->copy_all().size() < 65) co_await rt::sleep(1ms);
        const auto stored = memory->copy_all();
        EXPECT_EQ(drv_of(stored.front()), "/drv/2");
        EXPECT_EQ(drv_of(stored.back()), "/drv/66");
        EXPECT_TRUE(logged("missed_messages: 1"));
        token.cancel();
        EXPECT_TRUE((co_await running.join()).ok());
        EXPECT_TRUE(logged("Cancel token tripped, shutting down"));
    }());
}

TEST_F(TaskFixture, AClosedBroadcastEndsTheTaskWithAnError) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = rt::broadcast<shared::ResponseEvents>(50);
        auto [memory, task] = create(std::move(receiver), rt::CancellationToken());
        sender.send(event(1));
        { auto gone = std::move(sender); }
        auto outcome = co_await rt::spawn("log-memory", std::move(task).execute()).join();
        EXPECT_TRUE(outcome.is_error());
        if (!outcome.is_error()) co_return;
        EXPECT_EQ(outcome.error().display(), "channel closed");
        EXPECT_EQ(memory->copy_all().size(), 1u);
    }());
}

TEST_F(TaskFixture, CancellationWinsOverAReadyEvent) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = rt::broadcast<shared::ResponseEvents>(50);
        rt::CancellationToken token;
        auto [memory, task] = create(std::move(receiver), token);
        sender.send(event(1));
        token.cancel();
        EXPECT_TRUE((co_await rt::spawn("log-memory", std::move(task).execute()).join()).ok());
        EXPECT_TRUE(memory->copy_all().empty());
    }());
}

}  // namespace
}  // namespace vz::log_memory
