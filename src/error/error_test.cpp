#include "error/error.hpp"
#include "error/error_enum.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

enum class Failure { Empty, TooLong };
std::string_view display(Failure f) {
    switch (f) {
        case Failure::Empty: return "the value is empty";
        case Failure::TooLong: return "the value is too long";
    }
    return "";
}
using FailureError = vz::EnumError<Failure>;

TEST(ErrorReport, RendersChainInThreeForms) {
    auto report = vz::Error("root cause").without_location().context("middle").context("outer");
    EXPECT_EQ(report.display(), "outer");
    EXPECT_STREQ(report.what(), "outer");
    EXPECT_EQ(report.alternate(), "outer: middle: root cause");
    EXPECT_EQ(report.debug(), "outer\n\nCaused by:\n    0: middle\n    1: root cause");
}

TEST(ErrorReport, SingleCauseIsIndentedNotNumbered) {
    auto report = vz::Error("inner").without_location().context("outer");
    EXPECT_EQ(report.debug(), "outer\n\nCaused by:\n    inner");
}

TEST(ErrorReport, LocationBlockNamesTheCreationPlace) {
    auto report = vz::Error("failed");
    const auto line = std::source_location::current().line() - 1;
    EXPECT_EQ(report.debug(),
              "failed\n\nLocation:\n    " + std::string(__FILE__) + ":" + std::to_string(line) +
                  ":" + std::to_string(report.location().column()));
}

TEST(ErrorReport, TypedCauseSurvivesContext) {
    auto report = vz::Error::from(FailureError{Failure::TooLong}).context("reading the name");
    ASSERT_NE(report.find<FailureError>(), nullptr);
    EXPECT_EQ(report.find<FailureError>()->kind(), Failure::TooLong);
    EXPECT_EQ(report.alternate(), "reading the name: the value is too long");
    EXPECT_EQ(report.find<std::out_of_range>(), nullptr);
}

TEST(ErrorReport, WithContextWrapsAnyException) {
    try {
        vz::with_context("loading the file", [] { throw std::runtime_error("disk on fire"); });
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(e.alternate(), "loading the file: disk on fire");
        EXPECT_NE(e.find<std::runtime_error>(), nullptr);
    }
}

TEST(ErrorReport, WithContextPassesValuesThrough) {
    EXPECT_EQ(vz::with_context("never used", [] { return 7; }), 7);
}

}  // namespace
