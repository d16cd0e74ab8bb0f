/*
 * Checks what a caller of with_context gets back: the operation's value, a report with the added
 * context, or a cancellation left as it was. The tests run a coroutine to its end through
 * test::run and judge it by the returned value or the escaping exception. The failure cases share
 * one parameterized body, fed by a table that pairs a throwing function with the chain it must
 * produce.
 */
#include "runtime/with_context.hpp"

#include "runtime/select.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(WithContext, ReturnsTheValue) {
    const auto value = test::run([]() -> awaitable<std::unique_ptr<int>> {
        // A unique_ptr can't be copied, so this compiles only while the result is moved all the
        // way out.
        co_return co_await with_context("reading", []() -> awaitable<std::unique_ptr<int>> {
            co_await sleep(1ms);
            co_return std::make_unique<int>(7);
        }());
    }());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 7);
}

TEST(WithContext, CompletesAVoidOperation) {
    const bool ran = test::run([]() -> awaitable<bool> {
        // Handed over as a parameter, not a capture: parameters are copied into the coroutine's
        // frame, captures stay in the closure object.
        auto ran = std::make_shared<bool>(false);
        co_await with_context("writing", [](std::shared_ptr<bool> ran) -> awaitable<void> {
            co_await sleep(1ms);
            *ran = true;
        }(ran));
        co_return *ran;
    }());
    EXPECT_TRUE(ran);
}

// What an operation throws, and the report that leaves with_context.
struct FailureCase {
    std::string name;
    std::function<void()> fail;
    // Outermost context first, the original failure last.
    std::vector<std::string> chain;
    // Whether the report keeps the thrown object as its typed cause.
    bool runtime_error_cause;
};

boost::system::system_error refused_connection() {
    return boost::system::system_error(boost::asio::error::connection_refused, "connect");
}

class WithContextFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(WithContextFailure, LeavesAsAReportWithTheContext) {
    const auto c = GetParam();
    try {
        test::run([](std::function<void()> fail) -> awaitable<void> {
            co_await with_context("outer step", [](std::function<void()> fail) -> awaitable<void> {
                // Suspends first, so the failure arrives through a resumed coroutine and not
                // during the initial call.
                co_await sleep(1ms);
                fail();
            }(std::move(fail)));
        }(c.fail));
        FAIL() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), c.chain);
        // boost::system::system_error derives from std::runtime_error, so the SystemError case
        // expects a typed cause too.
        EXPECT_EQ(e.find<std::runtime_error>() != nullptr, c.runtime_error_cause);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithContextFailure,
    testing::Values(
        FailureCase{"Report", [] { throw Error("inner step").context("middle step"); },
                    {"outer step", "middle step", "inner step"}, false},
        FailureCase{"ReportWithCause", [] { throw Error::from(std::runtime_error("typed")); },
                    {"outer step", "typed"}, true},
        FailureCase{"ForeignException", [] { throw std::runtime_error("foreign"); }, {"outer step", "foreign"}, true},
        FailureCase{"SystemError", [] { throw refused_connection(); }, {"outer step", refused_connection().what()},
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A cancelled request, as the HTTP client reports it, is no failure either.
TEST(WithContext, AReportedCancellationGetsNoContext) {
    try {
        test::run([]() -> awaitable<void> {
            co_await with_context("outer step", []() -> awaitable<void> {
                co_await sleep(1ms);
                throw Error::from(boost::system::system_error(boost::asio::error::operation_aborted, "cancelled"));
            }());
        }());
        FAIL() << "no failure";
    } catch (const Error& e) {
        // One entry is the cancellation alone; with "outer step" added there would be two.
        EXPECT_EQ(e.chain().size(), 1u) << e.alternate();
    }
}

TEST(WithContext, ACancelledWaitStaysACancellation) {
    const std::string seen = test::run([]() -> awaitable<std::string> {
        // Stays "nothing" if the wait ends without an exception, or never starts, which fails the
        // test too.
        auto seen = std::make_shared<std::string>("nothing");
        auto waiting = [](std::shared_ptr<std::string> seen) -> awaitable<void> {
            try {
                co_await with_context("waiting", sleep(1h));
            } catch (const boost::system::system_error& e) {
                *seen = e.code() == boost::asio::error::operation_aborted ? "cancellation" : "other system error";
                // Rethrown because the handler only observes; the branch must still end as
                // cancelled.
                throw;
            } catch (const Error&) {
                *seen = "report";
                throw;
            }
        };
        auto winner = []() -> awaitable<void> { co_return; };
        // The second branch finishes without waiting, so the select cancels the hour-long sleep
        // instead of sitting it out.
        co_await select_biased(waiting(seen), winner());
        co_return *seen;
    }());
    EXPECT_EQ(seen, "cancellation");
}

}  // namespace
}  // namespace vz::rt
