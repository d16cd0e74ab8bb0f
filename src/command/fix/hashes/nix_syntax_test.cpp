/*
 * Checks which place the lexer behind nix_places gives to positions in small Nix texts. Most of
 * the work is one table, where a marker in each text shows the position asked about; a second test
 * asks for several offsets of one text in a single call.
 */
#include "command/fix/hashes/nix_syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vz::command::fix_hashes {
namespace {

// The place of the position marked by "@" (the marker itself left out).
NixPlace place_of(std::string text) {
    // With the marker erased, its index is that of the character after it. Each text needs one,
    // since erase throws when find returns npos.
    const std::size_t at = text.find('@');
    text.erase(at, 1);
    return nix_places(text, {at}).front();
}

TEST(NixPlaces, TellsCodeStringsAndCommentsApart) {
    // In "$${ @a }" the lexer takes "$$" as two characters of text, so the brace opens no
    // interpolation. In "${ { a = 1; }.a } @b" the first closing brace only ends the set, and the
    // second returns to the string.
    const std::vector<std::pair<std::string, NixPlace>> cases = {
        {"@x = 1;", NixPlace::code},
        {"x = @lib.fakeHash;", NixPlace::code},
        {"x = \"a @b\";", NixPlace::string},
        {"x = \"a\n@b\";", NixPlace::string},
        {"x = ''a @b'';", NixPlace::string},
        {"x = \"a # @b\";", NixPlace::string},
        {"# a @b\n", NixPlace::comment},
        {"x = 1; # a \"b\n@y = 2;", NixPlace::code},
        {"/* a\n @b */", NixPlace::comment},
        {"x = /* \" */ @b;", NixPlace::code},
        // Interpolations are code, with braces of their own.
        {"x = \"${ @a }\";", NixPlace::code},
        {"x = ''${ @a }'';", NixPlace::code},
        {"x = \"${ { a = 1; }.a } @b\";", NixPlace::string},
        {"x = \"${\"a\"}@b\";", NixPlace::string},
        {"x = ''${''a''}@b'';", NixPlace::string},
        // Escapes.
        {"x = \"\\\" @b\";", NixPlace::string},
        {"x = \"\\${ @a }\";", NixPlace::string},
        {"x = \"$${ @a }\";", NixPlace::string},
        {"x = '' ''${ @a } '';", NixPlace::string},
        {"x = '' ''' @a '';", NixPlace::string},
        {"x = '' it's @a '';", NixPlace::string},
        {"x = '' a '' @b;", NixPlace::code},
        // Tokens that hold quotes or slashes.
        {"x = a'' @b;", NixPlace::code},
        {"x = http://example.org/'' @b;", NixPlace::code},
        {"x = ./@fakeHash.nix;", NixPlace::inside_token},
        {"x = a/@b;", NixPlace::inside_token},
        {"x = <nixpkgs/@b>;", NixPlace::inside_token},
        {"x = a /* @b */;", NixPlace::comment},
        // The update operator is no path.
        {"x = h//@lib.fakeHash;", NixPlace::code},
        {"x = h//@b/c;", NixPlace::code},
        {"x = \"unterminated @b", NixPlace::string},
    };
    for (const auto& [text, place] : cases) EXPECT_EQ(place_of(text), place) << text;
}

TEST(NixPlaces, AnswersEveryOffsetInOnePass) {
    const std::string text = "a = \"s\"; # c\nb = c;";
    // Offset 5 is the quoted s, 11 the c of the comment, 13 the b on the next line. 100 lies past
    // the 19 characters and gets the place where the lexer ended, here code.
    EXPECT_EQ(nix_places(text, {0, 5, 11, 13, 100}),
              (std::vector<NixPlace>{NixPlace::code, NixPlace::string, NixPlace::comment, NixPlace::code,
                                     NixPlace::code}));
}

}  // namespace
}  // namespace vz::command::fix_hashes
