/*
 * Table-driven checks of three UTF-8 helpers: strict validation, terminal column width and lossy
 * replacement. Inputs are written as byte escapes so that malformed sequences can stand beside
 * well-formed ones. Several bad sequences appear in both the validation and the replacement
 * tables, which holds the two functions to the same idea of what is malformed.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vz {
namespace {

TEST(Utf8, ValidatesWellFormedTextOnly) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii\n", true},
        {"\xc3\xa9t\xc3\xa9", true},              // é
        {"\xe2\x82\xac", true},                   // €
        {"\xf0\x9f\x98\x80", true},               // U+1F600
        {"\xff", false},
        {"\xc0\xaf", false},                      // overlong "/"
        {"\xed\xa0\x80", false},                  // surrogate
        {"\xf4\x90\x80\x80", false},              // beyond U+10FFFF
        {"\xe2\x82", false},                      // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, DisplayWidthCountsTerminalColumns) {
    struct Case {
        std::string_view text;
        std::size_t width;
    };
    // The last literal is split because a hex escape would otherwise swallow the following b as
    // one more digit. Its width of 3 counts the invalid byte as one column.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\xa9t\xc3\xa9", 3},                        // été
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6},  // 日本語
        {"e\xcc\x81", 1},                                // e and a combining acute accent
        {"\xef\xbc\xa1", 2},                             // full-width A
        {"\xf0\x9f\x98\x80", 2},                         // U+1F600
        {"a\xff" "b", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSubpart) {
    // A sequence that is merely cut short becomes one U+FFFD (EF BF BD), as with E2 82 before z.
    // Bytes that cannot belong together are replaced one by one: A0 may not follow ED, so ED A0 80
    // gives three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"host\xFF", "host\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(lossy_utf8(input), expected);
}

}  // namespace
}  // namespace vz
