#include "log_memory/bounded_deque.hpp"

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"

#include <gtest/gtest.h>

namespace vz::log_memory {
namespace {

shared::ResponseEvents event(std::string drv) { return {shared::HashMismatchResponseEventV1{std::move(drv), {"a", "b"}, "sha256-x"}}; }

TEST(BoundedDeque, KeepsTheNewestAndDropsTheOldest) {
    BoundedDeque deque(10'000);
    const Instant t0{};
    for (int n = 1; n <= 10'001; ++n) deque.push(t0 + std::chrono::seconds(n), std::to_string(n));
    ASSERT_EQ(deque.size(), 10'000u);
    const std::string all = deque.json_array_from(0);
    EXPECT_TRUE(all.starts_with("[2,3,")) << all.substr(0, 20);
    EXPECT_TRUE(all.ends_with(",10000,10001]"));
}

TEST(BoundedDeque, SelectsFromTheFirstStampAtOrAfterAnInstantAcrossTheWrap) {
    BoundedDeque deque(4);
    const Instant t0{};
    EXPECT_EQ(deque.first_at_or_after(t0), 0u);
    EXPECT_EQ(deque.json_array_from(0), "[]");
    for (int n = 1; n <= 6; ++n) deque.push(t0 + std::chrono::seconds(n), std::to_string(n));  // holds 3..6, wrapped
    struct Case {
        int at;
        std::string expected;
    };
    const Case cases[] = {{0, "[3,4,5,6]"}, {3, "[3,4,5,6]"}, {5, "[5,6]"}, {6, "[6]"}, {7, "[]"}};
    for (const auto& c : cases)
        EXPECT_EQ(deque.json_array_from(deque.first_at_or_after(t0 + std::chrono::seconds(c.at))), c.expected)
            << "at " << c.at;
}

TEST(SharedBoundedVecDeque, StoresEachEventAsItsJsonAndSkipsOneThatCannotBeWritten) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging{log::Filter::parse("info"), sink, false};
    SharedBoundedVecDeque memory;
    const Instant before = std::chrono::steady_clock::now();
    memory.push(event("/drv/1"));
    memory.push(event("/drv/\xff"));
    const Instant middle = std::chrono::steady_clock::now();
    memory.push(event("/drv/2"));
    EXPECT_EQ(memory.size(), 2u);
    const std::string first = shared::to_json_text(event("/drv/1"));
    const std::string second = shared::to_json_text(event("/drv/2"));
    EXPECT_EQ(memory.json_array_all(), "[" + first + "," + second + "]");
    EXPECT_EQ(memory.json_array_after(before), "[" + first + "," + second + "]");
    EXPECT_EQ(memory.json_array_after(middle), "[" + second + "]");
    EXPECT_EQ(memory.json_array_after(std::chrono::steady_clock::now() + std::chrono::seconds(1)), "[]");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("failed to serialize recent event: path contains invalid UTF-8 characters"),
              std::string::npos)
        << records[0];
}

}  // namespace
}  // namespace vz::log_memory
