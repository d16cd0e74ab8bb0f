/*
 * Pins the exact wording of the JSON errors, from the description of a found value up to the text
 * of a wrapped report. Two tests run tables of inputs and expected texts. The others follow one
 * error through getting a position and being wrapped in a vz::Error, checking that the bare
 * message or the category and type survive.
 */
#include "json/error.hpp"

#include "error/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace vz::json {
namespace {

struct DescriptionCase {
    Unexpected found;
    std::string text;
};

TEST(Unexpected, DescribesValuesAsTheCompatibleReaderDoes) {
    // The finite float rows cover the three ways of placing the point: 1e21 is padded with zeros
    // before it, 1.5e-7 gets zeros after it, and 1.5 is split between its digits. -0.0 checks that
    // the sign of zero is kept, and 18446744073709551616.0 that the shortest digits are padded
    // with zeros instead of printing the exact value.
    const DescriptionCase cases[] = {
        {Unexpected::boolean(true), "boolean `true`"},
        {Unexpected::unsigned_integer(18446744073709551615u), "integer `18446744073709551615`"},
        {Unexpected::signed_integer(-5), "integer `-5`"},
        {Unexpected::floating(1.5), "floating point `1.5`"},
        {Unexpected::floating(1.0), "floating point `1.0`"},
        {Unexpected::floating(-0.0), "floating point `-0.0`"},
        {Unexpected::floating(1e21), "floating point `1000000000000000000000.0`"},
        {Unexpected::floating(1.5e-7), "floating point `0.00000015`"},
        {Unexpected::floating(18446744073709551616.0), "floating point `18446744073709552000.0`"},
        {Unexpected::floating(std::numeric_limits<double>::infinity()), "floating point `inf`"},
        {Unexpected::string("x"), "string \"x\""},
        {Unexpected::string("a\"b\\c\nd\te\x01"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\""},
        {Unexpected::string("\xc3\xa9t\xc3\xa9"), "string \"\xc3\xa9t\xc3\xa9\""},
        {Unexpected::null(), "null"},
        {Unexpected::sequence(), "sequence"},
        {Unexpected::map(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.found.text(), c.text);
}

TEST(JsonError, FixedTexts) {
    // Four, two, one and, in the last row, zero names take the four branches of unknown_variant.
    constexpr std::array<std::string_view, 4> four{"result", "start", "stop", "msg"};
    constexpr std::array<std::string_view, 2> two{"disabled", "enabled"};
    constexpr std::array<std::string_view, 1> one{"aws"};
    const std::pair<JsonError, std::string> cases[] = {
        {JsonError::missing_field("parent"), "missing field `parent`"},
        {JsonError::duplicate_field("builder"), "duplicate field `builder`"},
        {JsonError::invalid_type(Unexpected::null(), "struct BuilderConfig"), "invalid type: null, expected struct BuilderConfig"},
        {JsonError::invalid_value(Unexpected::unsigned_integer(300), "u8"), "invalid value: integer `300`, expected u8"},
        {JsonError::invalid_length(1, "struct Feature with 2 elements"), "invalid length 1, expected struct Feature with 2 elements"},
        {JsonError::unknown_variant("Start", four), "unknown variant `Start`, expected one of `result`, `start`, `stop`, `msg`"},
        {JsonError::unknown_variant("Enabled", two), "unknown variant `Enabled`, expected `disabled` or `enabled`"},
        {JsonError::unknown_variant("x", one), "unknown variant `x`, expected `aws`"},
        {JsonError::unknown_variant("x", {}), "unknown variant `x`, there are no variants"},
    };
    for (const auto& [error, text] : cases) {
        // text is a std::string, so this compares characters; with no position set, what() and
        // message() agree.
        EXPECT_EQ(error.what(), text);
        EXPECT_EQ(error.message(), text);
        EXPECT_EQ(error.category(), Category::data);
        EXPECT_FALSE(error.has_position());
    }
}

TEST(JsonError, PositionIsAppendedToTheText) {
    JsonError error(Category::syntax, "trailing characters");
    // Column 0 still counts as a position; has_position() looks only at the line.
    error.set_position(2, 0);
    EXPECT_EQ(error.message(), "trailing characters");
    // Both sides are C strings here, so EXPECT_EQ would compare pointers.
    EXPECT_STREQ(error.what(), "trailing characters at line 2 column 0");
    EXPECT_EQ(error.line(), 2u);
    EXPECT_EQ(error.column(), 0u);
}

TEST(JsonError, WrapsIntoAnErrorReportWithItsFullText) {
    JsonError error(Category::eof, "EOF while parsing a value");
    error.set_position(1, 0);
    const vz::Error report = vz::Error::from(error).context("failed to parse config file as DaemonConfig");
    EXPECT_EQ(report.alternate(),
              "failed to parse config file as DaemonConfig: EOF while parsing a value at line 1 column 0");
    // Fatal, because the next line dereferences the pointer. Finding it shows that the concrete
    // type is still reachable under the added context.
    ASSERT_NE(report.find<JsonError>(), nullptr);
    EXPECT_EQ(report.find<JsonError>()->category(), Category::eof);
}

}  // namespace
}  // namespace vz::json
