#include "logging/cut_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vz::log {
namespace {

TEST(CutText, KeepsWholeCharactersAndMarksTheCut) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cut;
    };
    const Case cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"nine byte", 8, "nine byt… (cut, 9 bytes in all)"},
        // é (2 bytes), ✓ (3 bytes) and 🦀 (4 bytes) across the limit go whole.
        {"abcdefg\xc3\xa9", 8, "abcdefg… (cut, 9 bytes in all)"},
        {"abcdef\xe2\x9c\x93", 8, "abcdef… (cut, 9 bytes in all)"},
        {"abcde\xf0\x9f\xa6\x80", 8, "abcde… (cut, 9 bytes in all)"},
        {"abcdefgh\xc3\xa9", 8, "abcdefgh… (cut, 10 bytes in all)"},
        // Bytes that are not UTF-8 are cut where the limit falls.
        {"ab\x80\x80\x80\x80\x80\x80\x80", 8, "ab\x80\x80\x80\x80\x80\x80… (cut, 9 bytes in all)"},
    };
    for (const auto& [text, limit, cut] : cases) {
        std::string cutting = text;
        cut_text(cutting, limit);
        EXPECT_EQ(cutting, cut);
    }
}

TEST(CutText, ALongValueKeepsTheLimit) {
    std::string value(1 << 20, 'x');
    cut_text(value);
    EXPECT_EQ(value, std::string(kTextLimit, 'x') + "… (cut, 1048576 bytes in all)");
}

}  // namespace
}  // namespace vz::log
