/*
 * Runs the log-filter controller against a capturing sink and checks both the filter in force and
 * the lines that got through. Each test installs logging with the filter "veltrane_zivi=info",
 * drives a TracingState inside a small runtime and shuts it down. Checks of the final filter come
 * after shutdown, because joining the configurator guarantees that its last reload is done.
 */
#include "state/tracing_state.hpp"

#include "logging/capture_sink.hpp"
#include "logging/target.hpp"
#include "runtime/runtime.hpp"
#include "runtime/work_for.hpp"

#include <gtest/gtest.h>

namespace vz::state {
namespace {

constexpr log::Target kOurs{"veltrane_zivi::example"};
constexpr log::Target kTheirs{"library"};

// Installs a fresh sink and filter for one test; reload_handle gives access to the filter in
// force.
struct Logging {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::Installation installation{log::Filter::parse("veltrane_zivi=info"), sink, false};

    // Counts the records that contain the text, not its occurrences: a record holding it twice
    // adds one.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& r : sink->records()) n += r.find(needle) != std::string::npos;
        return n;
    }
};

template <class F>
void run(F body) {
    // The closure stays in `body` until block_on returns. A coroutine lambda reads its captures
    // through the closure object, so that object must outlive the coroutine.
    rt::Runtime runtime(2);
    runtime.block_on(body());
}

TEST(TracingState, ValidListReplacesTheWholeFilter) {
    Logging logging;
    run([&]() -> boost::asio::awaitable<void> {
        TracingState tracing(logging.installation.reload_handle());
        std::vector<std::string> directives{"library=debug"};
        auto outcome = co_await tracing.replace_log_directives(directives);
        EXPECT_FALSE(outcome.has_value());
        // Waits for the reload as well as the answer, so the checks below see the new filter.
        co_await std::move(tracing).shutdown();
    });
    EXPECT_EQ(logging.installation.reload_handle().current()->to_string(), "library=debug");
    kOurs.info("ours after replacement");
    kTheirs.debug("theirs after replacement");
    // The starting filter would have let this info line through; the new list names only
    // "library", and nothing is added for the daemon's own target.
    EXPECT_EQ(logging.count("ours after replacement"), 0u);
    EXPECT_EQ(logging.count("theirs after replacement"), 1u);
    EXPECT_EQ(logging.count("Replacing current filters"), 1u);
    EXPECT_EQ(logging.count("veltrane_zivi=info"), 1u);  // the filter in force when it was logged
}

TEST(TracingState, InvalidDirectiveChangesNothingAndLaterRequestsStillWork) {
    Logging logging;
    run([&]() -> boost::asio::awaitable<void> {
        TracingState tracing(logging.installation.reload_handle());
        // The first entry is valid, the second is refused and the third is never reached. None of
        // them may show in the filter afterwards.
        std::vector<std::string> invalid{"library=debug", "=bogus=", "other=trace"};
        auto refused = co_await tracing.replace_log_directives(invalid);
        EXPECT_TRUE(refused.has_value());
        EXPECT_EQ(logging.installation.reload_handle().current()->to_string(), "veltrane_zivi=info");
        // An empty list is a valid request and leaves an empty filter.
        std::vector<std::string> none;
        auto empty = co_await tracing.replace_log_directives(none);
        EXPECT_FALSE(empty.has_value());
        co_await std::move(tracing).shutdown();
    });
    EXPECT_EQ(logging.installation.reload_handle().current()->to_string(), "");
    // One line for the refused request and one for the empty list; the second still passes because
    // the refusal left the info filter in place.
    EXPECT_EQ(logging.count("Replacing current filters"), 2u);
}

TEST(TracingState, ShutdownAppliesQueuedRequestsThenRefuses) {
    Logging logging;
    run([&]() -> boost::asio::awaitable<void> {
        // shutdown needs an rvalue but does not destroy the object, so the same object can be
        // asked again below.
        auto tracing = std::make_shared<TracingState>(logging.installation.reload_handle());
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> directives{fmt::format("t{}=debug", i)};
            co_await tracing->replace_log_directives(directives);
        }
        co_await std::move(*tracing).shutdown();
        // Requests t0, t1 and t2 each replace the whole filter, so only the last one remains.
        EXPECT_EQ(logging.installation.reload_handle().current()->to_string(), "t2=debug");
        try {
            std::vector<std::string> late{"x=info"};
            co_await tracing->replace_log_directives(late);
            ADD_FAILURE() << "a request after shutdown succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "channel closed");
        }
    });
}

// A request is carried out for whom its sender worked: what replacing the
// filters logs counts against that user's share of the log, root's and the
// daemon's against nobody's.
TEST(TracingState, WhatARequestLogsIsItsSendersWork) {
    Logging logging;
    run([&]() -> boost::asio::awaitable<void> {
        TracingState tracing(logging.installation.reload_handle());
        // Both lists keep "veltrane_zivi=info"; without it in the first, the second request's log
        // line would be filtered out and its peer could not be checked.
        co_await rt::work_for(1000, tracing.replace_log_directives({"veltrane_zivi=info", "users=debug"}));
        co_await tracing.replace_log_directives({"veltrane_zivi=info", "roots=debug"});
        co_await std::move(tracing).shutdown();
    });
    using Peers = std::vector<std::optional<uid_t>>;
    // In request order: user 1000 for the call under work_for, nobody for the plain one.
    EXPECT_EQ(logging.sink->peers_of("Replacing current filters"), (Peers{uid_t{1000}, std::nullopt}));
}

}  // namespace
}  // namespace vz::state
