// What a backlog of events costs while the service is away, and what becomes
// of it when the service is back or the program stops.

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The sanitizers put an allocator of their own in place of glibc's, so mallinfo2 would not see the
// program's blocks. With this macro set, the count comes from the sanitizer runtime instead.
#define OIVS_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(OIVS_TEST_SANITIZER_ALLOCATOR)
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "logging/capture_sink.hpp"
#include "logging/filter.hpp"
#include "logging/install.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "doubles.hpp"
#include "runtime/time.hpp"
#include "collator.hpp"
#include "submitter.hpp"

namespace orlimar_ivs {
namespace {

using test::FailingTransport;
using test::NoStorage;

using namespace std::chrono_literals;

// The bytes the program's allocations hold right now.
std::size_t allocated_bytes() {
#if defined(OIVS_TEST_SANITIZER_ALLOCATOR)
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc counts blocks carved from its arenas in uordblks and blocks given a mapping of their
    // own in hblkhd. Large strings may land in either, so the sum is needed to see them.
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// An event like those the daemon records: the snapshot, the facts and the
// feature flags it carries, and a few properties of its own.
std::unique_ptr<Event> daemon_like_event(int i) {
    auto event = std::make_unique<Event>();
    event->name = "build";
    event->distinct_id = "0190a1b2-c3d4-7e5f-8a9b-0123456789ab";
    // Adding i to a twelve-digit base keeps the last group of the uuid at twelve digits: 0 gives
    // 100000000000 and 999 gives 100000000999.
    event->uuid = "0190a1b2-c3d4-4e5f-8a9b-" + std::to_string(100000000000 + i);
    event->timestamp = "2026-01-01T10:00:00+00:00";
    auto& p = event->properties;
    p.anon_distinct_id = "0190a1b2-c3d4-7e5f-8a9b-0123456789ac";
    p.device_id = "0190a1b2-c3d4-7e5f-8a9b-0123456789ad";
    p.session_id = "0190a1b2-c3d4-7e5f-8a9b-0123456789ae";
    p.snapshot.host_name = "builder";
    p.snapshot.operating_system = "Linux 6.1.0";
    p.snapshot.operating_system_version = "6.1.0";
    p.snapshot.locale = "en_US.UTF-8";
    p.snapshot.timezone = "UTC";
    p.snapshot.target_triple = "aarch64-apple-darwin";
    p.snapshot.processor_count = 8;
    p.snapshot.physical_memory_bytes = 17179869184;
    p.snapshot.boot_time = 1767225600;
    p.snapshot.process_name = "veltrane-zivi";
    p.snapshot.extra_fields = Json{{"$os_thermal_state", 0}, {"$device_model", "Mac14,2"}};
    for (const char* fact : {"$app_name", "$app_version", "nix_version", "install_method", "store_volume",
                             "builder", "determinate_nixd", "planner", "shell", "profile"})
        p.facts[fact] = "a value of " + std::string(fact);
    // Six flags carry a boolean and six a string, so both kinds of variant are written.
    for (int flag = 0; flag < 12; ++flag)
        p.featurefacts["$feature/flag-" + std::to_string(flag)] = flag % 2 == 0 ? Json(true) : Json("variant");
    p.properties = Json{{"duration_ms", i * 37}, {"drv", "/nix/store/0mdqa9w1p6cmli6976v4wi0sw9r4p5pr-hello.drv"}};
    return event;
}

// Compares the growth of the heap with the submitter's own count of text bytes. For 1000 events
// the allowance on top of the text is 128,000 bytes, too little if the submitter kept the maps and
// strings of the Event objects as well.
TEST(BacklogTest, ABufferedEventHoldsLittleMoreThanItsWrittenText) {
    constexpr int kEvents = 1000;
    auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
    Submitter submitter(std::make_shared<FailingTransport>(), std::move(receiver));
    // Taken once the submitter exists, so that its channel and transport are not charged to the
    // events.
    const std::size_t before = allocated_bytes();
    for (int i = 0; i < kEvents; ++i) submitter.buffer(daemon_like_event(i));
    // The inner min keeps the unsigned subtraction from wrapping: were the heap to shrink from 500
    // to 400 bytes, this gives 400 - 400 = 0.
    const std::size_t held = allocated_bytes() - std::min(before, allocated_bytes());
    // The average below divides by kEvents, so an event dropped by the buffer's limits would
    // falsify it.
    ASSERT_EQ(submitter.events().size(), static_cast<std::size_t>(kEvents));
    EXPECT_GT(submitter.buffered_bytes() / kEvents, 1000u);  // as much text as the daemon's events have
    // The text and, per event, no more than the buffer's own bookkeeping.
    EXPECT_LE(held, submitter.buffered_bytes() + kEvents * 128) << "written: " << submitter.buffered_bytes();
}

// Approaches the threshold from both sides: a small delivered batch and a large undelivered one
// leave the callback uncalled, and one large delivery calls it once.
TEST(BacklogTest, TheMemoryOfADeliveredBacklogGoesBackToTheSystem) {
    auto transport = std::make_shared<FailingTransport>();
    int given_back = 0;
    auto memory = std::make_shared<vz::platform::MemoryReturn>(delivered_bytes_to_give_back, [&] { ++given_back; });
    // The lambda is called inside the argument, so its closure lives until run returns. The
    // coroutine reaches its captures through that closure and would read freed memory if it were
    // destroyed sooner.
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
        Submitter submitter(transport, std::move(receiver), nullptr, BufferLimits{}, memory);
        submitter.buffer(daemon_like_event(0));
        transport->up = true;
        co_await submitter.try_flush();
        EXPECT_EQ(given_back, 0) << "a small batch";
        transport->up = false;
        // A failed flush leaves its events in the buffer, so the count climbs to the threshold.
        // The loop can end only while the default BufferLimits allow that many bytes; under a
        // lower bound old events would be dropped and the count would stall.
        while (submitter.buffered_bytes() < delivered_bytes_to_give_back) {
            submitter.buffer(daemon_like_event(1));
            co_await submitter.try_flush();
        }
        EXPECT_EQ(given_back, 0) << "nothing delivered";
        transport->up = true;
        co_await submitter.try_flush();
        EXPECT_EQ(given_back, 1);
        EXPECT_EQ(submitter.buffered_bytes(), 0u);
    }());
}

// Accepts a batch and never answers.
class HangingSubmissions final : public Transport {
public:
    // Throws at the call itself and not when awaited, because without co_await or co_return this
    // is an ordinary function.
    boost::asio::awaitable<Checkin> checkin(Json) override { throw vz::Error("down"); }
    boost::asio::awaitable<void> submit(const Batch&) override {
        // Raised before the sleep, so a test that sees 1 knows the submitter has handed its batch
        // over and is held here.
        ++submissions;
        co_await vz::rt::sleep(1h);
    }
    std::atomic<int> submissions = 0;
};

// Picks out the loss reported at a stop, so that other records at WARN do not upset the count of
// lines.
std::vector<std::string> warnings(const vz::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& record : sink.records())
        if (record.find("Dropping telemetry events not sent before the stop") != std::string::npos)
            out.push_back(record);
    return out;
}

// Both scopes expect a single line with the sum of the lost events, reached by two ways out: the
// channel closing and the task being aborted.
TEST(BacklogTest, EventsLostAtTheStopAreCountedAtWarn) {
    {
        SCOPED_TRACE("the service is down at the last flush");
        auto sink = std::make_shared<vz::log::CaptureSink>();
        vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=warn"), sink, false);
        vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
            auto [sender, receiver] = vz::rt::channel<CollatedSignal>(8);
            // Three events and the flush are four messages in a channel of eight, so the sends
            // finish although nothing reads yet.
            for (int i = 0; i < 3; ++i) co_await sender.send(CollatedSignal(daemon_like_event(i)));
            co_await sender.send(CollatedSignal(CollatedFlushNow{std::nullopt, true}));
            { auto gone = std::move(sender); }
            // The sender has been moved out and destroyed, so execute meets a closed channel after
            // the queued messages and returns by itself.
            co_await Submitter::execute(Submitter(std::make_shared<FailingTransport>(), std::move(receiver)), 1h);
        }());
        const auto lines = warnings(*sink);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("events: 3"), std::string::npos) << lines[0];
    }
    {
        SCOPED_TRACE("the stop's grace cancels a submission that never ends");
        auto sink = std::make_shared<vz::log::CaptureSink>();
        vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=warn"), sink, false);
        auto transport = std::make_shared<HangingSubmissions>();
        vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
            auto [sender, receiver] = vz::rt::channel<CollatedSignal>(8);
            for (int i = 0; i < 2; ++i) co_await sender.send(CollatedSignal(daemon_like_event(i)));
            co_await sender.send(CollatedSignal(CollatedFlushNow{}));
            auto task = vz::rt::spawn("submitter",
                                      Submitter::execute(Submitter(transport, std::move(receiver)), 1h));
            // Waiting here puts the first two events into the batch under way before the third is
            // sent. Without it the abort could come before the submission began.
            co_await vz::rt::test::wait_until([&] { return transport->submissions == 1; }, "the flush to hang");
            co_await sender.send(CollatedSignal(daemon_like_event(2)));  // waits in the channel
            task.abort();
            // The join lets the aborted task finish its cleanup, so its warning is in the sink
            // before the sink is read.
            co_await task.join();
        }());
        const auto lines = warnings(*sink);
        ASSERT_EQ(lines.size(), 1u);
        // Two from the batch under way and one still in the channel make 3.
        EXPECT_NE(lines[0].find("events: 3"), std::string::npos) << lines[0];
    }
}

// Counts the snapshots taken: one per event handled.
class CountingSnapshotter final : public SystemSnapshotter {
public:
    // The collator takes ownership of the snapshotter, so the counter is shared to stay readable
    // from the test.
    explicit CountingSnapshotter(std::shared_ptr<std::atomic<int>> taken) : taken_(std::move(taken)) {}
    boost::asio::awaitable<SystemSnapshot> snapshot() override {
        ++*taken_;
        co_return SystemSnapshot{};
    }

private:
    std::shared_ptr<std::atomic<int>> taken_;
};

TEST(BacklogTest, EventsTheCollatorHadNotPassedOnAtTheStopAreCountedAtWarn) {
    auto sink = std::make_shared<vz::log::CaptureSink>();
    vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=warn"), sink, false);
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto [raw_sender, raw_receiver] = vz::rt::channel<RawSignal>(8);
        // The receiver stays in scope so that the channel stays open; with one place, it is full
        // after the first event.
        auto [collated_sender, collated_receiver] = vz::rt::channel<CollatedSignal>(1);  // never read
        auto taken = std::make_shared<std::atomic<int>>(0);
        auto collator = co_await Collator::create(std::make_unique<CountingSnapshotter>(taken),
                                                  std::make_unique<NoStorage>(), std::move(raw_receiver),
                                                  std::move(collated_sender), Json::object(), Groups{},
                                                  Correlation{}, ExplicitIds{});
        // The first fills the channel to the submitter, the second waits to
        // be passed on, the third waits in the collator's channel.
        for (const char* name : {"first", "second", "third"}) co_await raw_sender.send(RawSignal(raw::Event{name, {}}));
        auto task = vz::rt::spawn("collator", Collator::execute(std::move(collator)));
        // A second snapshot shows that the second event has left the raw channel, while the first
        // already fills the collated one.
        co_await vz::rt::test::wait_until([&] { return *taken == 2; }, "the second event to be in hand");
        task.abort();
        co_await task.join();
    }());
    const auto lines = warnings(*sink);
    ASSERT_EQ(lines.size(), 1u);
    // The second and third are counted. The first had been handed on to the submitter's channel
    // and is no longer the collator's to report.
    EXPECT_NE(lines[0].find("events: 2"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orlimar_ivs
