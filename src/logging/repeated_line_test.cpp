#include "logging/repeated_line.hpp"
#include "logging/repeated_lines.hpp"

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "logging/manual_line_timing.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vz::log {
namespace {

using namespace std::chrono_literals;

// The lines a repeated line logged: what each one was due.
class Lines {
public:
    RepeatedLine::Line line() {
        return [this](const RepeatedLine::Due& due) {
            std::lock_guard lock(mutex_);
            due_.push_back(due);
        };
    }
    std::vector<RepeatedLine::Due> due() const {
        std::lock_guard lock(mutex_);
        return due_;
    }
    std::uint64_t occurrences() const {
        std::uint64_t sum = 0;
        for (const auto& d : due()) sum += d.occurrences;
        return sum;
    }
    // Waits (generously) until the lines told `count` occurrences.
    bool wait_for(std::uint64_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (occurrences() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return occurrences() == count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RepeatedLine::Due> due_;
};

TEST(RepeatedLine, TheFirstPassesAndWhatIsHeldBackIsReportedWhenTheIntervalEnds) {
    Lines lines;
    RepeatedLine lagging(200ms);
    for (int i = 0; i < 2000; ++i) lagging.occur(lines.line(), 3);
    // Nothing occurs any more; the held-back occurrences come all the same.
    ASSERT_TRUE(lines.wait_for(2000));
    const auto due = lines.due();
    ASSERT_GE(due.size(), 2u);
    EXPECT_EQ(due.front().occurrences, 1u);
    EXPECT_EQ(due.front().amount, 3u);
    std::uint64_t amount = 0;
    for (const auto& d : due) amount += d.amount;
    EXPECT_EQ(amount, 6000u);
    // One line per interval at most: the loop above takes far less than the
    // ten seconds that would be needed for more.
    EXPECT_LE(due.size(), 50u);
}

TEST(RepeatedLine, AnOccurrenceAfterTheIntervalPassesAtOnceWithWhatWasHeldBack) {
    Lines lines;
    RepeatedLine line(0s);
    line.occur(lines.line());
    line.occur(lines.line(), 5);
    ASSERT_EQ(lines.due().size(), 2u);
    EXPECT_EQ(lines.due().back().occurrences, 1u);
    EXPECT_EQ(lines.due().back().amount, 5u);
}

TEST(RepeatedLine, WhatIsHeldBackIsReportedWhenTheLineGoes) {
    Lines lines;
    {
        RepeatedLine line(1h);
        for (int i = 0; i < 10; ++i) line.occur(lines.line());
        EXPECT_EQ(lines.occurrences(), 1u);
    }
    EXPECT_EQ(lines.occurrences(), 10u);
    EXPECT_EQ(lines.due().size(), 2u);
}

TEST(RepeatedLine, APeersOccurrencesNeverHoldBackRootsOrTheDaemonsAndAreReportedForThatPeer) {
    // Each line as who it was logged for, and what it told.
    using Logged = std::pair<std::string, std::uint64_t>;
    std::mutex mutex;
    std::vector<Logged> lines;
    const RepeatedLine::Line line = [&](const RepeatedLine::Due& due) {
        const auto peer = current_peer_uid();
        std::lock_guard lock(mutex);
        lines.emplace_back(peer ? std::to_string(*peer) : "daemon", due.occurrences);
    };
    const auto of = [&](const std::string& owner) {
        std::lock_guard lock(mutex);
        std::vector<std::uint64_t> told;
        for (const auto& [who, occurrences] : lines)
            if (who == owner) told.push_back(occurrences);
        return told;
    };
    const auto timing = std::make_shared<ManualLineTiming>();
    RepeatedLine repeated(100ms, timing);
    {
        const PeerScope peer(1000);
        for (int i = 0; i < 10; ++i) repeated.occur(line);
    }
    // The daemon's first line passes at once, whatever the peer held back.
    repeated.occur(line);
    EXPECT_EQ(of("daemon"), (std::vector<std::uint64_t>{1}));
    repeated.occur(line);
    EXPECT_EQ(of("daemon"), (std::vector<std::uint64_t>{1}));
    // What each held back is reported when the interval ends, for whom it
    // was held back.
    timing->advance(100ms);
    EXPECT_EQ(of("1000"), (std::vector<std::uint64_t>{1, 9}));
    EXPECT_EQ(of("daemon"), (std::vector<std::uint64_t>{1, 1}));
}

// The lines logged, each as "its text@whom it was logged for*occurrences".
class OwnedLines {
public:
    RepeatedLine::Line line(std::string text) {
        return [this, text](const RepeatedLine::Due& due) {
            const auto peer = current_peer_uid();
            std::lock_guard lock(mutex_);
            logged_.push_back(text + "@" + (peer ? std::to_string(*peer) : "daemon") + "*" +
                              std::to_string(due.occurrences));
            occurrences_ += due.occurrences;
        };
    }
    // The lines, in order, once they told `count` occurrences (waited for generously).
    std::vector<std::string> once_told(std::uint64_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (occurrences_ >= count || std::chrono::steady_clock::now() >= deadline) return logged_;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> logged_;
    std::uint64_t occurrences_ = 0;
};

void occur_for(RepeatedLine& repeated, OwnedLines& lines, uid_t user, int times) {
    const PeerScope peer(user);
    for (int i = 0; i < times; ++i) repeated.occur(lines.line("line for " + std::to_string(user)));
}

TEST(RepeatedLine, EachUsersOccurrencesAreCountedAndReportedAsTheirs) {
    OwnedLines lines;
    const auto timing = std::make_shared<ManualLineTiming>();
    std::optional<RepeatedLine> line(std::in_place, 100ms, timing);
    RepeatedLine& repeated = *line;
    occur_for(repeated, lines, 1000, 1);
    occur_for(repeated, lines, 2000, 1);
    occur_for(repeated, lines, 1000, 50);
    // Another user's occurrence is not held back behind the first's.
    EXPECT_EQ(lines.once_told(0), (std::vector<std::string>{"line for 1000@1000*1", "line for 2000@2000*1"}));
    timing->advance(99ms);
    EXPECT_EQ(lines.once_told(0).size(), 2u);
    timing->advance(1ms);
    EXPECT_EQ(lines.once_told(0), (std::vector<std::string>{"line for 1000@1000*1", "line for 2000@2000*1",
                                                            "line for 1000@1000*50"}));
    // What a line holds back for a user as it goes (its owner ends, in the
    // daemon's own work) is reported as that user's too.
    occur_for(repeated, lines, 2000, 7);
    line.reset();
    EXPECT_EQ(lines.once_told(0), (std::vector<std::string>{"line for 1000@1000*1", "line for 2000@2000*1",
                                                            "line for 1000@1000*50", "line for 2000@2000*1",
                                                            "line for 2000@2000*6"}));
}

// The users tracked are bounded: beyond them a user's line is not held back
// (and is only bounded by its share of the log), and users gone quiet make
// room for others.
TEST(RepeatedLine, TheUsersTrackedAreBoundedAndMakeRoomWhenTheyGoQuiet) {
    constexpr uid_t kFirst = 10000;
    constexpr int kUsers = 500;
    {
        OwnedLines lines;
        RepeatedLine repeated(1h);
        for (int user = 0; user < kUsers; ++user) occur_for(repeated, lines, kFirst + user, 2);
        const auto logged = lines.once_told(0);
        // The last user's occurrences both passed; the first's second was held back.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "line for 10499@10499*1"), 2);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "line for 10000@10000*1"), 1);
    }
    OwnedLines lines;
    const auto timing = std::make_shared<ManualLineTiming>();
    RepeatedLine repeated(1s, timing);
    for (int user = 0; user < kUsers; ++user) occur_for(repeated, lines, kFirst + user, 1);
    timing->advance(1s);
    // All have gone quiet: a new user is tracked again, its second
    // occurrence held back and reported later as its own.
    occur_for(repeated, lines, 20000, 2);
    auto logged = lines.once_told(0);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "line for 20000@20000*1"), 1);
    timing->advance(1s);
    logged = lines.once_told(0);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "line for 20000@20000*1"), 2);
}

// What was held back under one log installation never comes out in a
// later one (the next test's, the next run's of the daemon).
TEST(RepeatedLine, WhatIsHeldBackGoesOnlyToTheLogItWasHeldBackFrom) {
    constexpr Target kLines{"veltrane_zivi::repeated_line_test"};
    const RepeatedLine::Line line = [&](const RepeatedLine::Due& due) {
        kLines.error({field("repeated", due.occurrences)}, "a repeated failure");
    };
    const auto timing = std::make_shared<ManualLineTiming>();
    RepeatedLine repeated(100ms, timing);
    auto earlier = std::make_shared<CaptureSink>();
    {
        const Installation installed(Filter::parse("info"), earlier, false);
        repeated.occur(line);
        repeated.occur(line);
    }
    auto later = std::make_shared<CaptureSink>();
    const Installation installed(Filter::parse("info"), later, false);
    timing->advance(100ms);  // the held-back occurrence's report is due, and made
    timing->advance(100ms);
    repeated.occur(line);  // the next line passes into the later log, with none of the earlier
    EXPECT_EQ(earlier->records().size(), 1u);
    EXPECT_EQ(later->records().size(), 1u) << ::testing::PrintToString(later->records());
    EXPECT_NE(later->records().front().find("repeated: 1"), std::string::npos) << later->records().front();
}

// An owner replaced while its late report is being logged: once the line is
// gone, nothing of it is still being logged (into the log of whatever comes
// next).
TEST(RepeatedLine, NoReportOfALineIsStillBeingLoggedOnceItIsGone) {
    std::atomic<bool> started = false;
    std::atomic<bool> finished = false;
    // Logged late, into a slow log.
    const RepeatedLine::Line slow = [&](const RepeatedLine::Due&) {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    auto repeated = std::make_unique<RepeatedLine>(20ms);
    repeated->occur([](const RepeatedLine::Due&) {});
    repeated->occur(slow);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    repeated.reset();
    EXPECT_TRUE(finished);
}

// An owner's lines: one per kind, throttled apart, gone with the owner.
TEST(RepeatedLines, EachKindIsThrottledApartAndEachOwnerApart) {
    static constexpr LineKind kOne{"one"};
    static constexpr LineKind kTwo{"two"};
    Lines lines;
    {
        RepeatedLines first(1h);
        RepeatedLines second(1h);
        EXPECT_EQ(&first.of(kOne), &first.of(kOne));
        for (int i = 0; i < 5; ++i) first.of(kOne).occur(lines.line());
        EXPECT_EQ(lines.due().size(), 1u);
        first.of(kTwo).occur(lines.line());
        second.of(kOne).occur(lines.line());
        EXPECT_EQ(lines.due().size(), 3u);
    }
    // The four held back by the first owner, reported as it went.
    EXPECT_EQ(lines.due().size(), 4u);
    EXPECT_EQ(lines.due().back().occurrences, 4u);

    // A peer flooding one kind holds back none of root's or the daemon's.
    RepeatedLines owner(1h);
    {
        const PeerScope peer(65534);
        for (int i = 0; i < 100; ++i) owner.of(kOne).occur(lines.line());
    }
    EXPECT_EQ(lines.due().size(), 5u);
    owner.of(kOne).occur(lines.line());
    EXPECT_EQ(lines.due().size(), 6u);
}

TEST(RepeatedLine, ManyThreadsLoseNoOccurrence) {
    Lines lines;
    RepeatedLine line(20ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) line.occur(lines.line());
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(lines.wait_for(40000));
}

// Users tracked, forgotten and tracked again while others count lose nothing.
TEST(RepeatedLine, ManyUsersOnManyThreadsLoseNoOccurrence) {
    Lines lines;
    RepeatedLine line(5ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                const PeerScope peer(static_cast<uid_t>(1000 + (i * 7 + t) % 100));
                line.occur(lines.line());
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(lines.wait_for(24000));
}

}  // namespace
}  // namespace vz::log
