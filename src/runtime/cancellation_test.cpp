/*
 * Checks is_cancellation against exceptions that are really thrown, one table row per case: the
 * row's callable runs in a try block, whatever escapes is captured as an exception_ptr, and the
 * verdict is compared with the row's flag.
 */
#include "runtime/cancellation.hpp"

#include "error/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace vz::rt {
namespace {

boost::system::system_error aborted() { return boost::system::system_error(boost::asio::error::operation_aborted); }

struct Case {
    // Used as the test name suffix, so it must be unique in the table and hold just letters,
    // digits or underscores.
    std::string name;
    std::function<void()> fail;
    bool cancellation;
};

class IsCancellation : public testing::TestWithParam<Case> {};

TEST_P(IsCancellation, TellsACancelledWaitFromAFailure) {
    // Stays null when the callable returns normally, which is how the "Nothing" row reaches the
    // empty-pointer branch.
    std::exception_ptr failure;
    try {
        GetParam().fail();
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(is_cancellation(failure), GetParam().cancellation);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsCancellation,
    testing::Values(
        Case{"Bare", [] { throw aborted(); }, true},
        Case{"ReportCause", [] { throw Error::from(aborted()); }, true},
        Case{"ReportCauseWithContext", [] { throw Error::from(aborted()).context("fetching"); }, true},
        Case{"OtherSystemError",
             [] { throw boost::system::system_error(boost::asio::error::connection_refused); }, false},
        Case{"Report", [] { throw Error("failed"); }, false},
        Case{"ForeignException", [] { throw std::runtime_error("foreign"); }, false},
        Case{"Nothing", [] {}, false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vz::rt
