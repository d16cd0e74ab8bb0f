/*
 * Checks, through a whole installed stack, that a user's records stop once its small share is used
 * up while the count of drops still reaches the log. The share tests log for a user through a peer
 * scope or a forked task context, then read the records back from the capture sink. Reports may
 * come later than the drops, so the tests poll until written and dropped records add up to the 100
 * made. The last two tests look at how outside text is cut and escaped.
 */
#include "logging/capture_sink.hpp"
#include "logging/cut_text.hpp"
#include "logging/install.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vz::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr Target kApi{"veltrane_zivi::api::http"};

// A share of 1 KiB that hardly refills, its drops reported every 100 ms.
class LogShare : public ::testing::Test {
protected:
    LogShare() {
        // The filter has to let the drop reports through as well: they are warnings under
        // veltrane_zivi::logging, which this directive covers.
        installation.emplace(Filter::parse("veltrane_zivi=info"), sink, false,
                             ShareRate{.bytes_per_second = 1, .burst_bytes = 1024, .report_interval = 100ms});
    }

    std::vector<std::string> records_with(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& record : sink->records())
            if (record.find(text) != std::string::npos) found.push_back(record);
        return found;
    }

    // The records dropped for `uid` that reports told so far.
    std::uint64_t reported_drops(uid_t uid) const {
        // The uid stands between fixed texts, so 1000 does not match 10001, and the line feed
        // makes the count the last field of the head line.
        const std::regex dropped(", uid: " + std::to_string(uid) + ", dropped: ([0-9]+)\n");
        std::uint64_t sum = 0;
        for (const auto& record : records_with("beyond its share of the log")) {
            std::smatch match;
            if (std::regex_search(record, match, dropped)) sum += std::stoull(match[1]);
        }
        return sum;
    }

    // Waits until the reports add up to `count`, for about 30 seconds at most. The final
    // comparison is for equality, so drops counted twice fail the test too.
    bool wait_for_drops(uid_t uid, std::uint64_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (reported_drops(uid) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return reported_drops(uid) == count;
    }

    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::optional<Installation> installation;
};

TEST_F(LogShare, AUsersRecordsBeyondItsShareAreDroppedAndCounted) {
    {
        const PeerScope peer(1000);
        for (int i = 0; i < 100; ++i) kApi.warn({field("n", i)}, "refused for user");
    }
    const auto written = records_with("refused for user").size();
    EXPECT_GT(written, 0u);
    // The time stamp, level and target of a record alone come to over 50 bytes, so 1024 bytes are
    // used up before the twentieth record.
    EXPECT_LT(written, 20u);
    // The first drop is told at once, the rest when the interval ends.
    EXPECT_TRUE(wait_for_drops(1000, 100 - written));
    for (const auto& report : records_with("beyond its share of the log")) EXPECT_THAT(report, HasSubstr(" WARN "));
}

// The report is the daemon's record: none of the user's text rides along in
// it outside the user's share, however large the user's spans.
TEST_F(LogShare, ADropReportCarriesNoneOfTheUsersSpans) {
    {
        const PeerScope peer(1000);
        // Entered before the drops begin, so the first report is made on this thread inside the
        // span and would show its text if it kept the user's context.
        const auto span = kApi.info_span("replace", {field("directives", std::string(4000, 'x'))});
        const auto entered = span.enter();
        for (int i = 0; i < 100; ++i) kApi.warn("refused for user");
    }
    ASSERT_TRUE(wait_for_drops(1000, 100 - records_with("refused for user").size()));
    for (const auto& report : records_with("beyond its share of the log")) {
        EXPECT_THAT(report, ::testing::Not(HasSubstr("xxxx")));
        EXPECT_LT(report.size(), 512u) << report;
    }
}

TEST_F(LogShare, RootsAndTheDaemonsOwnRecordsAreNeverDropped) {
    {
        // Uses up one user's share first, to show that it does not count against the daemon or
        // root.
        const PeerScope peer(2000);
        for (int i = 0; i < 100; ++i) kApi.warn("user's");
    }
    for (int i = 0; i < 100; ++i) kApi.warn("daemon's");
    {
        const PeerScope root(std::nullopt);
        for (int i = 0; i < 100; ++i) kApi.warn("root's");
    }
    EXPECT_EQ(records_with("daemon's").size(), 100u);
    EXPECT_EQ(records_with("root's").size(), 100u);
}

TEST_F(LogShare, EachUserHasAShareOfItsOwn) {
    // The largest uid is included to show that it is treated as a user like the others, not as the
    // absence of one.
    for (const uid_t uid : {1000u, 1001u, static_cast<uid_t>(-1)}) {
        const PeerScope peer(uid);
        for (int i = 0; i < 100; ++i) kApi.warn({field("uid", uid)}, "user's");
    }
    for (const uid_t uid : {1000u, 1001u, static_cast<uid_t>(-1)}) {
        const auto written = records_with("user's, uid: " + std::to_string(uid) + "\n").size();
        EXPECT_GT(written, 0u) << uid;
        EXPECT_TRUE(wait_for_drops(uid, 100 - written)) << uid;
    }
}

TEST_F(LogShare, TasksStartedForAUserWorkForItToo) {
    std::shared_ptr<TaskContext> forked;
    {
        const PeerScope peer(1000);
        EXPECT_EQ(current_peer_uid(), std::optional<uid_t>(1000));
        // Forked while the peer is set; the context must keep the uid after the peer scope has
        // ended and on a thread that never had it.
        forked = fork_task_context();
    }
    EXPECT_EQ(current_peer_uid(), std::nullopt);
    std::thread([&] {
        const TaskContextScope scope(forked);
        EXPECT_EQ(current_peer_uid(), std::optional<uid_t>(1000));
        for (int i = 0; i < 100; ++i) kApi.warn("forked");
    }).join();
    EXPECT_LT(records_with("forked").size(), 20u);
}

// The cutting and escaping of what records show, through the whole stack.
TEST_F(LogShare, MessagesAndValuesFromOutsideAreCut) {
    const std::string huge(1 << 20, 'x');
    const auto span = kApi.info_span("setup", {field("system", huge)});
    const auto entered = span.enter();
    kApi.warn({field("id_token_url", huge)}, "{}", huge);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& record = records.front();
    // The megabyte stands in the message, a field and a span field; three cut copies and the rest
    // of the record must fit in four limits.
    EXPECT_LT(record.size(), 4 * kTextLimit);
    const std::string cut = std::string(kTextLimit, 'x') + "… (cut, 1048576 bytes in all)";
    EXPECT_THAT(record, HasSubstr(": " + cut + ", id_token_url: " + cut + "\n"));
    EXPECT_THAT(record, HasSubstr("with system: " + cut + "\n"));
}

TEST_F(LogShare, LayoutControlsFromOutsideAreEscaped) {
    kApi.warn({field("system", std::string("x86_64-linux\u202e\u2066"))}, "a\u2028b\u2029c\u202a");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    // The expected text is a raw string, so it holds a backslash and a code in braces where the
    // input had the control character itself.
    EXPECT_THAT(records.front(),
                HasSubstr(R"(: a\u{2028}b\u{2029}c\u{202a}, system: x86_64-linux\u{202e}\u{2066})"));
}

}  // namespace
}  // namespace vz::log
