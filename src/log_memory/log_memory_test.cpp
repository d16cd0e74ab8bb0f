/*
 * Checks a bounded store of timestamped JSON texts at two levels. The BoundedDeque tests push
 * short texts with made-up instants, so that count, bytes and order can be predicted exactly; the
 * SharedBoundedVecDeque test pushes real events and compares the result with their JSON. Reading
 * follows one path throughout: a position or an instant gives a Reading, and the store is asked
 * for piece after piece of a JSON array until the Reading has ended. Pushes may come between two
 * pieces, and the later tests pin what a Reading then still shows.
 */
#include "log_memory/bounded_deque.hpp"

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vz::log_memory {
namespace {

// As a piece size this is never reached, so a single next_piece call returns the complete array.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
// As a byte bound this is never reached, so only the number of entries limits the deque.
constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

shared::ResponseEvents event(std::string drv) { return {shared::HashMismatchResponseEventV1{std::move(drv), {"a", "b"}, "sha256-x"}}; }

// `first` counts from the oldest entry still held, not from the first one ever pushed.
std::string whole_array(const BoundedDeque& deque, std::size_t first) {
    Reading reading = deque.reading_from(first);
    return deque.next_piece(reading, kWhole);
}

TEST(BoundedDeque, KeepsTheNewestAndDropsTheOldest) {
    BoundedDeque deque(10'000, kNoBound);
    const Instant t0{};
    for (int n = 1; n <= 10'001; ++n) deque.push(t0 + std::chrono::seconds(n), std::to_string(n));
    ASSERT_EQ(deque.size(), 10'000u);
    const std::string all = whole_array(deque, 0);
    EXPECT_TRUE(all.starts_with("[2,3,")) << all.substr(0, 20);
    EXPECT_TRUE(all.ends_with(",10000,10001]"));
}

TEST(BoundedDeque, KeepsNoMoreBytesThanItsBoundButAlwaysTheNewest) {
    BoundedDeque deque(100, 10);
    const Instant t0{};
    // Four and four bytes fit into 10, but 333 would make 11, so 1111 goes and 4 + 3 = 7 bytes
    // stay. Brackets and commas are not counted.
    for (const char* json : {"1111", "2222", "333"}) deque.push(t0, json);
    EXPECT_EQ(whole_array(deque, 0), "[2222,333]");
    EXPECT_EQ(deque.bytes(), 7u);
    // Twelve bytes exceed the bound even alone: everything older goes, yet the newest entry stays.
    // The next push then drops it, leaving one byte.
    deque.push(t0, "444444444444");
    EXPECT_EQ(whole_array(deque, 0), "[444444444444]");
    deque.push(t0, "5");
    EXPECT_EQ(whole_array(deque, 0), "[5]");
    EXPECT_EQ(deque.bytes(), 1u);
}

TEST(BoundedDeque, SelectsFromTheFirstStampAtOrAfterAnInstantAcrossTheWrap) {
    BoundedDeque deque(4, kNoBound);
    const Instant t0{};
    EXPECT_EQ(deque.first_at_or_after(t0), 0u);
    EXPECT_EQ(whole_array(deque, 0), "[]");
    for (int n = 1; n <= 6; ++n) deque.push(t0 + std::chrono::seconds(n), std::to_string(n));  // holds 3..6, wrapped
    struct Case {
        int at;
        std::string expected;
    };
    // Instant 0 lies before all that is held and 3 equals the oldest stamp, so both select
    // everything; 7 lies past the newest and selects nothing.
    const Case cases[] = {{0, "[3,4,5,6]"}, {3, "[3,4,5,6]"}, {5, "[5,6]"}, {6, "[6]"}, {7, "[]"}};
    for (const auto& c : cases)
        EXPECT_EQ(whole_array(deque, deque.first_at_or_after(t0 + std::chrono::seconds(c.at))), c.expected)
            << "at " << c.at;
}

// The pieces of a reading, until it ends.
std::vector<std::string> pieces(const BoundedDeque& deque, Reading& reading, std::size_t bytes) {
    std::vector<std::string> out;
    while (!reading.ended()) out.push_back(deque.next_piece(reading, bytes));
    // An ended reading may be asked again and gives empty text, not a second closing bracket.
    EXPECT_EQ(deque.next_piece(reading, bytes), "");
    return out;
}

TEST(BoundedDeque, AReadingTakesPiecesOfAboutItsSizeAndNothingStoredAfterItBegan) {
    BoundedDeque deque(10, kNoBound);
    const Instant t0{};
    for (const char* json : {"11", "22", "3333333", "44"}) deque.push(t0, json);
    Reading reading = deque.reading_from(1);
    deque.push(t0, "55");
    // The size is where a piece stops growing, not a cap: "[22" has 3 bytes, below 4, so 3333333
    // is still added whole. 55 came after the reading began and stays out.
    EXPECT_EQ(pieces(deque, reading, 4), (std::vector<std::string>{"[22,3333333", ",44]"}));
    Reading empty = deque.reading_from(deque.size());
    EXPECT_EQ(pieces(deque, empty, 4), std::vector<std::string>{"[]"});
}

TEST(BoundedDeque, AReadingLeavesOutWhatAgedOutBeforeItReachedIt) {
    BoundedDeque deque(3, kNoBound);
    const Instant t0{};
    for (const char* json : {"1", "2", "3"}) deque.push(t0, json);
    Reading reading = deque.reading_from(0);
    EXPECT_EQ(deque.next_piece(reading, 1), "[1");
    for (const char* json : {"4", "5"}) deque.push(t0, json);  // 2 ages out
    // The reading goes on at 3, the oldest entry left of its own range; 4 and 5 are too new for
    // it. The comma is due because 1 was already given out.
    EXPECT_EQ(pieces(deque, reading, 1), std::vector<std::string>{",3]"});
    Reading overtaken = deque.reading_from(0);  // 3, 4, 5
    for (const char* json : {"6", "7", "8"}) deque.push(t0, json);
    // All three entries of this reading were replaced before its first piece, and the result is
    // still a well-formed empty array.
    EXPECT_EQ(pieces(deque, overtaken, 1), std::vector<std::string>{"[]"});
}

TEST(SharedBoundedVecDeque, StoresEachEventAsItsJsonAndSkipsOneThatCannotBeWritten) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging{log::Filter::parse("info"), sink, false};
    SharedBoundedVecDeque memory;
    const Instant before = std::chrono::steady_clock::now();
    memory.push(event("/drv/1"));
    // The byte 0xFF never occurs in UTF-8, so this event has no JSON form; push must neither throw
    // nor store anything.
    memory.push(event("/drv/\xff"));
    const Instant middle = std::chrono::steady_clock::now();
    memory.push(event("/drv/2"));
    EXPECT_EQ(memory.size(), 2u);
    const std::string first = shared::to_json_text(event("/drv/1"));
    const std::string second = shared::to_json_text(event("/drv/2"));
    // The Reading is taken by value because next_piece advances it.
    const auto whole = [&memory](Reading reading) { return memory.next_piece(reading, kWhole); };
    EXPECT_EQ(whole(memory.reading_all()), "[" + first + "," + second + "]");
    EXPECT_EQ(whole(memory.reading_after(before)), "[" + first + "," + second + "]");
    EXPECT_EQ(whole(memory.reading_after(middle)), "[" + second + "]");
    EXPECT_EQ(whole(memory.reading_after(std::chrono::steady_clock::now() + std::chrono::seconds(1))), "[]");
    const auto records = sink->records();
    // Must stop the test on failure, since the next check indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("failed to serialize recent event: path contains invalid UTF-8 characters"),
              std::string::npos)
        << records[0];
}

}  // namespace
}  // namespace vz::log_memory
