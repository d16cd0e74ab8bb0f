/*
 * Checks the error library with one typed error of each sort: an enum with fixed texts, a kind
 * whose factories build the text, and a class with its own data. The tests render chains of
 * causes, search them by type after context has been added, and copy typed errors into plain
 * reports. Two of them compare source locations, so the spacing of their lines is part of what
 * they test.
 */
#include "error/error.hpp"
#include "error/error_enum.hpp"
#include "error/kind_error.hpp"
#include "error/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace {

enum class Failure { Empty, TooLong };
// EnumError's constructor calls display() on the enum value. The template is defined before this
// function, so it is found by argument-dependent lookup, which requires it to sit in the same
// namespace as Failure.
std::string_view display(Failure f) {
    switch (f) {
        case Failure::Empty: return "the value is empty";
        case Failure::TooLong: return "the value is too long";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}
using FailureError = vz::EnumError<Failure>;

enum class WriteFailure { Io, NoParent };
class WriteError : public vz::KindError<WriteError, WriteFailure> {
public:
    static WriteError io(const std::string& detail, int code) { return {Kind::Io, "write failed: " + detail, code}; }
    static WriteError no_parent() { return {Kind::NoParent, "the path has no parent", 0}; }
    int code() const noexcept { return code_; }

private:
    // Private, so an object comes only from the two factories, which pair each kind with its text
    // and code.
    WriteError(Kind kind, std::string text, int code) : KindError(kind, std::move(text)), code_(code) {}
    int code_;
};

class ParseError : public vz::TypedError<ParseError> {
public:
    explicit ParseError(std::size_t offset) : TypedError("no value at " + std::to_string(offset)), offset_(offset) {}
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_;
};

TEST(ErrorReport, RendersChainInThreeForms) {
    // Without the location the debug text ends after the causes and can be compared whole. The
    // numbering starts at the first cause, so "middle" is 0 and the outermost message has no
    // number.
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
    // The report must be made on the line directly before the one that asks for the current line,
    // since 1 is subtracted there. The column is taken from the report itself, so only file and
    // line are really checked.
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
        // Reached only if with_context swallowed the exception.
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(e.alternate(), "loading the file: disk on fire");
        EXPECT_NE(e.find<std::runtime_error>(), nullptr);
    }
}

TEST(ErrorReport, EveryTypedFamilyIsCaughtAsAnError) {
    // No case adds context, so alternate() must equal the bare text, with no "outer: " part before
    // it.
    const struct {
        const char* name;
        std::function<void()> raise;
        std::string text;
    } cases[] = {
        {"kind", [] { throw WriteError::io("disk full", 28); }, "write failed: disk full"},
        {"enum", [] { throw FailureError{Failure::Empty}; }, "the value is empty"},
        {"typed", [] { throw ParseError{7}; }, "no value at 7"},
        {"report", [] { throw vz::Error("plain"); }, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            FAIL();
        } catch (const vz::Error& e) {
            EXPECT_EQ(e.alternate(), c.text);
        }
    }
}

// Each handler throws a new report made from the one it caught, so the chain grows by one layer
// per level. The typed error starts without a location. The first context() call supplies it, and
// the second must leave it as it is.
TEST(ErrorReport, TypedErrorIsReachableThroughEveryContextLayer) {
    std::uint_least32_t first_context_line = 0;
    try {
        try {
            try {
                throw WriteError::io("disk full", 28);
            } catch (const vz::Error& e) {
                // The 1 added here stands for the throw directly below, so nothing may be put
                // between the two lines.
                first_context_line = std::source_location::current().line() + 1;
                throw e.context("saving the state");
            }
        } catch (const vz::Error& e) {
            throw e.context("logging in");
        }
    } catch (const vz::Error& e) {
        EXPECT_EQ(e.alternate(), "logging in: saving the state: write failed: disk full");
        // Only the start is compared, because the path that follows depends on where the file was
        // built.
        EXPECT_TRUE(e.debug().starts_with(
            "logging in\n\nCaused by:\n    0: saving the state\n    1: write failed: disk full\n\nLocation:\n"));
        EXPECT_EQ(e.location().line(), first_context_line);
        const auto* typed = e.find<WriteError>();
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->kind(), WriteFailure::Io);
        EXPECT_EQ(typed->code(), 28);
        EXPECT_EQ(e.find<FailureError>(), nullptr);
        EXPECT_EQ(e.find<ParseError>(), nullptr);
    }
}

TEST(ErrorReport, TypedErrorFindsItself) {
    const auto error = WriteError::no_parent();
    // The search begins at the object itself, so the same address comes back and not that of a
    // copy.
    ASSERT_EQ(error.find<WriteError>(), &error);
    EXPECT_EQ(error.find<FailureError>(), nullptr);
    EXPECT_FALSE(error.has_location());
}

// Copying through a base reference would normally slice off the offset. The plain Error must
// instead hold the whole ParseError as its cause, and still show the text once, not twice.
TEST(ErrorReport, PlainCopyOfATypedErrorKeepsItAsCause) {
    const ParseError typed{3};
    const vz::Error& as_report = typed;
    const vz::Error copied = as_report;
    std::optional<vz::Error> saved;
    // The optional is empty, so this constructs its Error from the reference.
    saved = as_report;
    const vz::Error moved = vz::Error(ParseError{3});
    // The cast gives all three list elements one pointer type, which the deduction of the list
    // needs.
    for (const vz::Error* report : {&copied, static_cast<const vz::Error*>(&*saved), &moved}) {
        EXPECT_EQ(report->alternate(), "no value at 3");
        ASSERT_NE(report->find<ParseError>(), nullptr);
        EXPECT_EQ(report->find<ParseError>()->offset(), 3u);
    }
}

TEST(ErrorReport, CurrentErrorKeepsATypedErrorAsCause) {
    try {
        throw FailureError{Failure::TooLong};
    } catch (...) {
        // current_error() takes no argument and works on the exception being handled, so it
        // belongs inside the handler.
        const auto report = vz::current_error().context("reading the name");
        EXPECT_EQ(report.alternate(), "reading the name: the value is too long");
        ASSERT_NE(report.find<FailureError>(), nullptr);
        EXPECT_EQ(report.find<FailureError>()->kind(), Failure::TooLong);
    }
}

TEST(ErrorReport, WithContextPassesValuesThrough) {
    EXPECT_EQ(vz::with_context("never used", [] { return 7; }), 7);
}

TEST(ErrorFamily, TellsTypedErrorsFromForeignOnes) {
    EXPECT_TRUE(vz::test::is_in_error_family(ParseError(3)));
    EXPECT_TRUE(vz::test::is_in_error_family(WriteError::no_parent()));
    EXPECT_TRUE(vz::test::is_in_error_family(FailureError{Failure::Empty}));
    // A foreign exception misses the helper's handler of Error and lands in its catch-all, which
    // reports failure.
    EXPECT_FALSE(vz::test::is_in_error_family(std::runtime_error("disk on fire")));
}

}  // namespace
