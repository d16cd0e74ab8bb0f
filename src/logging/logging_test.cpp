/*
 * Checks an installed stack from the logging call to the text the sink receives: filtering,
 * layout, reloading, and the spans shown below an event. Each test starts with a fresh sink and a
 * stack that lets veltrane_zivi through at info level; some then replace the stack or its filter.
 * Spans follow the task context in force, which the tests switch by scope, even across threads.
 * The last test reloads while four threads log and looks for torn or mixed records.
 */
#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"

#include "error/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vz::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Target kAuth{"veltrane_zivi::auth"};
constexpr Target kApp{"veltrane_zivi"};
// Lies outside the veltrane_zivi prefix, so the fixture's filter hides even its errors.
constexpr Target kRecorder{"orlimar_ivs_client::recorder"};

// Counts how often it is formatted.
struct Counted {
    static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace vz::log

// The specialisation has to stand outside vz::log, hence the closed and reopened namespace, and
// before the first call that formats the type. The base class brings the parsing of the format
// specification.
template <>
struct fmt::formatter<vz::log::Counted> : fmt::formatter<std::string_view> {
    auto format(const vz::log::Counted&, fmt::format_context& ctx) const {
        ++vz::log::Counted::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace vz::log {
namespace {

class Logging : public ::testing::Test {
protected:
    Logging() { installation.emplace(Filter::parse("veltrane_zivi=info"), sink, false); }

    // The first line of each record without the time stamp.
    std::vector<std::string> heads() const {
        std::vector<std::string> out;
        for (const std::string& r : sink->records()) {
            // A record starts with two spaces; searching from the third character finds the space
            // after the time stamp. The level is padded to five characters, so INFO keeps a
            // leading space here.
            std::size_t after_time = r.find(' ', 2) + 1;
            out.push_back(r.substr(after_time, r.find('\n') - after_time));
        }
        return out;
    }
    // Each record's "in …" lines.
    std::vector<std::string> spans_of(std::size_t record) const {
        std::vector<std::string> out;
        std::string r = sink->records().at(record);
        // The searched text is 8 characters long, its line feed included. The search goes on from
        // the next character, since the line feed that ends one span line starts the match for the
        // next.
        for (std::size_t at = r.find("\n    in "); at != std::string::npos; at = r.find("\n    in ", at + 1))
            out.push_back(r.substr(at + 8, r.find('\n', at + 1) - at - 8));
        return out;
    }

    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::optional<Installation> installation;
};

TEST_F(Logging, FilterDecidesWhichEventsAreWritten) {
    kAuth.info("shown {}", 1);
    kAuth.debug("hidden {}", 2);
    kApp.warn({field("n", 7), debug_field("text", std::string("a\"b"))}, "also shown");
    kRecorder.error("library event, hidden");
    EXPECT_THAT(heads(), ElementsAre(" INFO veltrane_zivi::auth: shown 1",
                                     " WARN veltrane_zivi: also shown, n: 7, text: \"a\\\"b\""));
}

TEST_F(Logging, RecordNamesTheCallersLocation) {
    kAuth.info("here");
    // Tied to the call standing on the line directly above.
    int line = __LINE__ - 1;
    EXPECT_THAT(sink->records().at(0), HasSubstr(fmt::format("\n    at {}:{}\n", __FILE__, line)));
}

TEST_F(Logging, DisabledEventsFormatNothing) {
    Counted::formatted = 0;
    kAuth.debug("{}", Counted{});
    kAuth.debug({field("c", Counted{})}, "x");
    EXPECT_EQ(Counted::formatted, 0);
    kAuth.info({field("c", Counted{})}, "{}", Counted{});
    // One for the field, one for the message argument.
    EXPECT_EQ(Counted::formatted, 2);
}

TEST_F(Logging, ReloadReplacesTheWholeFilterAndRevalidatesCachedDecisions) {
    ReloadHandle handle = installation->reload_handle();
    kAuth.debug("before");  // caches "info" for the target
    ASSERT_TRUE(handle.reload(Filter::parse("veltrane_zivi::auth=debug")));
    EXPECT_EQ(handle.current()->to_string(), "veltrane_zivi::auth=debug");
    kAuth.debug("after");
    // The new filter names only veltrane_zivi::auth, and nothing of the old one is kept for its
    // parent target.
    kApp.info("default gone");
    ASSERT_TRUE(handle.reload(Filter()));
    kAuth.error("nothing passes an empty filter");
    EXPECT_THAT(heads(), ElementsAre("DEBUG veltrane_zivi::auth: after"));
}

TEST_F(Logging, OneStackAtATimeAndHandlesOutliveIt) {
    EXPECT_THROW(Installation(Filter(), sink, false), Error);
    ReloadHandle handle = installation->reload_handle();
    installation.reset();
    installation.emplace(Filter::parse("trace"), sink, false);
    // The handle belongs to the first stack, so it must neither show nor replace the filter of the
    // second; had "off" been taken up, the trace event below would be lost.
    EXPECT_EQ(handle.current(), nullptr);
    EXPECT_FALSE(handle.reload(Filter::parse("off")));
    kRecorder.trace("the new stack is in force");
    EXPECT_EQ(sink->records().size(), 1u);
}

TEST_F(Logging, ColourIsTheInstallationsChoice) {
    kApp.info("plain");
    installation.reset();
    installation.emplace(Filter::parse("info"), sink, true);
    kApp.info("coloured");
    EXPECT_EQ(sink->records().at(0).find('\x1b'), std::string::npos);
    // The padding is part of the coloured text, so the space comes after the escape sequence.
    EXPECT_THAT(sink->records().at(1), HasSubstr("\x1b[32m INFO\x1b[0m"));
}

TEST_F(Logging, SpansEncloseEventsInnermostFirst) {
    {
        auto outer = kApp.info_span("daemon").enter();
        auto inner = kAuth.info_span("login", {debug_field("user", "alice"), field("attempt", 2)}).enter();
        // A debug span under an info filter is left out of the record while the spans around it
        // stay.
        auto hidden = kAuth.debug_span("filtered_out").enter();
        kAuth.info("inside");
    }
    kAuth.info("outside");
    EXPECT_THAT(spans_of(0), ElementsAre("veltrane_zivi::auth::login with user: \"alice\", attempt: 2",
                                         "veltrane_zivi::daemon"));
    EXPECT_THAT(spans_of(1), ElementsAre());
}

TEST_F(Logging, SpansCreatedWithoutAStackStayInert) {
    installation.reset();
    Span early = kApp.info_span("main");
    installation.emplace(Filter::parse("info"), sink, false);
    // The stack installed meanwhile would let this span through, but the span was created without
    // one and must stay disabled.
    auto guard = early.enter();
    kApp.info("x");
    EXPECT_FALSE(early.is_enabled());
    EXPECT_THAT(spans_of(0), ElementsAre());
}

TEST_F(Logging, SpansFollowTheTaskContextNotTheThread) {
    auto task_a = fork_task_context();
    auto task_b = fork_task_context();
    std::optional<SpanGuard> a_guard;
    {
        TaskContextScope in_a(task_a);
        // The guard outlives this scope, so task a stays inside its span while other contexts are
        // in force.
        a_guard.emplace(kApp.info_span("task_a").enter());
    }
    {
        TaskContextScope in_b(task_b);
        kApp.info("b knows nothing of a");
    }
    // Task a resumes on another thread.
    std::thread([&] {
        TaskContextScope in_a(task_a);
        kApp.info("a on another thread");
        // Forked inside the span, so the child's own span gets task_a as its parent.
        auto child = fork_task_context();
        TaskContextScope in_child(child);
        auto g = kApp.info_span("child_work").enter();
        kApp.info("child of a");
    }).join();
    kApp.info("thread default context");
    {
        TaskContextScope in_a(task_a);
        // Task a is made current again before its guard leaves the span.
        a_guard.reset();
        kApp.info("a left its span");
    }
    EXPECT_THAT(spans_of(0), ElementsAre());
    EXPECT_THAT(spans_of(1), ElementsAre("veltrane_zivi::task_a"));
    EXPECT_THAT(spans_of(2), ElementsAre("veltrane_zivi::child_work", "veltrane_zivi::task_a"));
    EXPECT_THAT(spans_of(3), ElementsAre());
    EXPECT_THAT(spans_of(4), ElementsAre());
}

TEST_F(Logging, GuardsLeavingOutOfOrderKeepTheStackRight) {
    std::optional<SpanGuard> first(kApp.info_span("first").enter());
    auto second = kApp.info_span("second").enter();
    first.reset();
    kApp.info("x");
    EXPECT_THAT(spans_of(0), ElementsAre("veltrane_zivi::second", "veltrane_zivi::first"));
    // "first" is still second's parent, but no longer entered on the stack.
    SpanGuard moved = std::move(second);
    // Assigning an empty guard leaves the span that the moved guard took over from `second`.
    moved = SpanGuard();
    kApp.info("y");
    EXPECT_THAT(spans_of(1), ElementsAre());
}

TEST_F(Logging, ReloadWhileOtherThreadsLog) {
    ReloadHandle handle = installation->reload_handle();
    std::atomic<bool> stop{false};
    // Holds back the reloads until all four spans are entered under the fixture's info filter. A
    // span created while "off" is in force would be filtered out, and its thread's records would
    // lack the line the pattern below requires.
    std::latch spans_entered(4);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&, t] {
            auto g = kAuth.info_span("worker", {field("t", t)}).enter();
            spans_entered.count_down();
            for (int i = 0; !stop; ++i) {
                kAuth.debug({field("i", i)}, "debug from {}", t);
                kAuth.info({field("i", i)}, "info from {}", t);
            }
        });
    }
    const char* filters[] = {"veltrane_zivi=debug", "off", "veltrane_zivi::auth=info", "trace", ""};
    spans_entered.wait();
    // Reloads for 100 ms at least, and on until the loggers' lines of both
    // levels came through (on a busy machine they may not run at all in the
    // first 100 ms), within a generous bound.
    const auto seen_both = [&] {
        return sink->count("DEBUG veltrane_zivi::auth") > 0 && sink->count("INFO veltrane_zivi::auth") > 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; std::chrono::steady_clock::now() < until || (!seen_both() && std::chrono::steady_clock::now() < bound);
         ++round)
        ASSERT_TRUE(handle.reload(Filter::parse(filters[round % 5])));
    stop = true;
    for (auto& t : loggers) t.join();
    ASSERT_FALSE(sink->records().empty());
    // The whole record must match, so a torn or joined one fails. Group 3 is the thread number
    // from the message, and the back reference demands the same number in the span line, so a
    // record showing another thread's span fails too.
    const std::regex record(
        "  [-0-9T:.]+Z (DEBUG| INFO) veltrane_zivi::auth: (debug|info) from ([0-3]), i: [0-9]+\n"
        "    at [^\n]+\n"
        "    in veltrane_zivi::auth::worker with t: \\3\n\n");
    bool saw_debug = false;
    bool saw_info = false;
    for (const std::string& r : sink->records()) {
        ASSERT_TRUE(std::regex_match(r, record)) << r;
        (r.find("DEBUG") != std::string::npos ? saw_debug : saw_info) = true;
    }
    EXPECT_TRUE(saw_debug && saw_info);
}

}  // namespace
}  // namespace vz::log
