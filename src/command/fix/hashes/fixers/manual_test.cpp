/*
 * Checks the escaping of control characters and the placing of the carets under a match.
 */
#include "command/fix/hashes/fixers/manual.hpp"

#include <gtest/gtest.h>

namespace vz::command::fix_hashes {
namespace {

TEST(Visible, EscapesControlCharactersButTab) {
    EXPECT_EQ(visible("a\tb"), "a\tb");
    EXPECT_EQ(visible("\x1b[2Jx\x7f"), "\\x1b[2Jx\\x7f");
    // U+009B is encoded as c2 9b and escaped, while U+00E9 starts with c3 and passes unchanged.
    EXPECT_EQ(visible("\u009b\u00e9"), "\\u{9b}\u00e9");
}

TEST(ManualContext, UnderlinesTheMatchAsShown) {
    const std::filesystem::path display = "dir/a.nix";
    const std::string line = "\x1b h = \"x\";\r";
    // Bytes 6 to 9 are the quoted x. The escape byte before it is shown as four characters, so
    // nine spaces precede the carets.
    MatchContext context{display, line, 6, 9, {"before\r"}, {"after"}, 7};
    EXPECT_EQ(Manual::format_context(context),
              "\nIn \x1b[1mdir/a.nix\x1b[0m on line 7:\nbefore\n\\x1b h = \"x\";\n         ^^^\nafter\n");
    // A match at the line's start gets no padding.
    MatchContext first{display, "\"x\"", 0, 3, {}, {}, 1};
    EXPECT_EQ(Manual::format_context(first), "\nIn \x1b[1mdir/a.nix\x1b[0m on line 1:\n\"x\"\n^^^\n");
}

}  // namespace
}  // namespace vz::command::fix_hashes
