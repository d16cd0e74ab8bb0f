/*
 * Tests UUID generation, the version 7 time layout and text parsing, mostly through the printed
 * form. Generated ids are checked for shape, version, variant and uniqueness, since their values
 * cannot be foreseen, while v7_from takes fixed input and can be compared with an exact string.
 * The parsing tests cover accepted spellings as well as the precise wording of each refusal.
 */
#include "util/uuid.hpp"

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz {
namespace {

bool is_lower_hyphenated(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // Catches both a hyphen out of place and another character where a hyphen belongs.
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(Uuid, NewIdsCarryVersionAndVariantAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        for (const auto& [id, version] : {std::pair{Uuid::new_v4(), 4u}, std::pair{Uuid::new_v7(), 7u}}) {
            const auto text = id.to_string();
            EXPECT_TRUE(is_lower_hyphenated(text)) << text;
            EXPECT_EQ(id.version(), version);
            // Character 14 opens the third group and so shows the high half of byte 6, where the
            // version is kept.
            EXPECT_EQ(text[14], static_cast<char>('0' + version));
            EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80) << text;
            // Both versions go into one set, so an id must differ from all earlier ones of either
            // kind.
            EXPECT_TRUE(seen.insert(text).second) << text;
        }
    }
}

TEST(Uuid, Version7StartsWithTheUnixMilliseconds) {
    // Random bytes of all ones reveal which bits are stamped: ffff turns into 7fff in the third
    // group and into bfff in the fourth.
    const auto v7 = Uuid::v7_from(0x0190'1234'5678ull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(v7.to_string(), "01901234-5678-7fff-bfff-ffffffffffff");

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto bytes = Uuid::new_v7().bytes();
    std::int64_t millis = 0;
    // Reads the six leading bytes back as one number, highest byte first, reversing what v7_from
    // wrote.
    for (int i = 0; i < 6; ++i) millis = millis << 8 | bytes[i];
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, before + 1000);
}

TEST(Uuid, ParsesEveryCommonFormIntoLowerCaseHyphenatedText) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::string forms[] = {
        canonical, "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const auto& form : forms) EXPECT_EQ(Uuid::parse(form).to_string(), canonical) << form;
    EXPECT_EQ(Uuid::parse(canonical).version(), 4u);
}

TEST(Uuid, RefusesMalformedText) {
    // The cases follow the order of the checks: total length for text without hyphens, then group
    // count, group lengths and finally the digits. Groups are numbered from 0 but characters from
    // 1, so the closing g at index 35 is reported at 36.
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
         "found 'g' at 36"},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        try {
            Uuid::parse(input);
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), text);
        }
    }
}

}  // namespace
}  // namespace vz
