/*
 * Tests the search map together with the scanner that uses it, then the small text helpers. Most
 * map tests follow one path: events go through build_search_replace, and matches_in runs a Scanner
 * over a text and returns the matched pieces to compare with a list. That list fixes the number,
 * order and exact extent of the matches, so an extra match fails a case just as a missing one
 * does.
 */
#include "command/fix/hashes/scan.hpp"
#include "command/fix/hashes/test_support.hpp"
#include "command/fix/hashes/types.hpp"

#include <gtest/gtest.h>

namespace vz::command::fix_hashes {
namespace {

// Scanner reports a match as a line index and an offset range within that line, so the text is
// split with split_lines to cut the matched pieces out again.
std::vector<std::string> matches_in(const SearchMap& map, const std::string& text, Syntax syntax = Syntax::nix) {
    std::vector<std::string> out;
    const auto lines = split_lines(text);
    for (const auto& m : Scanner(map).find(text, syntax))
        out.emplace_back(lines[m.line_index].substr(m.start, m.end - m.start));
    return out;
}

TEST(SearchMap, GroupsEventsByTheirSetOfWrongHashes) {
    // The same four hashes backwards, with one repeated, must still give the same key.
    std::vector<std::string> reversed(test::kBad.rbegin(), test::kBad.rend());
    reversed.push_back(test::kBad[0]);
    std::vector<shared::ResponseEvents> events{
        test::built_event(test::kDrv),
        test::mismatch_event(test::kDrv, test::kBad, test::kGood),
        test::mismatch_event(test::kDrv, reversed, test::kGood),          // same key, same pair: nothing new
        test::mismatch_event(test::kOtherDrv, test::kBad, test::kGood),         // same good hash, other derivation
        test::mismatch_event(test::kDrv, {test::kBad[3], "other"}, test::kOtherGood),  // overlapping key
    };
    const auto map = build_search_replace(std::move(events), true);
    // Four mismatch events give two keys, as the built event is skipped. This is an ASSERT because
    // the lookups below rely on the entries being there.
    ASSERT_EQ(map.size(), 2u);
    const auto& whole = map.at(SearchKey(test::kBad.begin(), test::kBad.end()));
    // The repeated pair was dropped, but the same good hash from another derivation counts as a
    // new replacement, since both fields are compared.
    ASSERT_EQ(whole.replacements.size(), 2u);
    EXPECT_EQ(whole.replacements[0].expected, "\"" + test::kGood + "\"");
    EXPECT_EQ(whole.replacements[1].derivation, test::kOtherDrv);
    // A line with the shared hash matches both entries, in key order.
    const std::string line = "hash = \"" + test::kBad[3] + "\";";
    const auto found = Scanner(map).find(line, Syntax::nix);
    ASSERT_EQ(found.size(), 2u);
    // Sets compare by their smallest element first: the full key begins with "1b8m...", the other
    // with "other", so the full key comes first.
    EXPECT_LT(*found[0].key, *found[1].key);
}

TEST(SearchMap, EmptyWithoutHashMismatches) {
    std::vector<shared::ResponseEvents> events{test::built_event(test::kDrv)};
    EXPECT_TRUE(build_search_replace(std::move(events), true).empty());
}

TEST(SearchMap, FindsQuotedFormsAndWholePlaceholderReferences) {
    const std::string zero(kZeroSha256);
    // The zero hash is in the key only to switch on fakeHash and fakeSha256; the two real hashes
    // exercise the quoted forms.
    std::vector<shared::ResponseEvents> events{
        test::mismatch_event(test::kDrv, {test::kBad[3], test::kBad[2], zero}, test::kGood)};
    const auto map = build_search_replace(std::move(events), true);
    struct Case {
        std::string text;
        std::vector<std::string> found;
    };
    // A quoted match includes its quotes, and a placeholder match includes the whole dotted path
    // before it, because a rewrite replaces exactly that range. The x in front of the hash breaks
    // the match, as the quote must stand directly before it. Hyphens and apostrophes belong to Nix
    // names, so my-fakeHash and fakeHash' are other names. fakeSha512 stays unmatched because the
    // key holds no SHA-512 zero hash.
    const std::vector<Case> cases = {
        {"a = \"" + test::kBad[3] + "\";", {"\"" + test::kBad[3] + "\""}},
        {"a = ''" + test::kBad[2] + "'';", {"''" + test::kBad[2] + "''"}},
        {"a = " + test::kBad[3] + ";", {}},  // unquoted
        {"a = \"x" + test::kBad[3] + "\";", {}},
        {"hash = lib.fakeHash;", {"lib.fakeHash"}},
        {"hash = pkgs.lib.fakeSha256;", {"pkgs.lib.fakeSha256"}},
        {"hash = fakeHash; b = fakeHash", {"fakeHash", "fakeHash"}},
        {"myfakeHash fakeHashes my-fakeHash fakeHash' fakeSha512", {}},
        {"hash = lib.fakeSha512;", {}},
        {"x = \"" + test::kBad[3] + "\"; y = \"" + test::kBad[3] + "\";",
         {"\"" + test::kBad[3] + "\"", "\"" + test::kBad[3] + "\""}},
        {"\u00e9fakeHash \u00e9.fakeHash", {"\u00e9.fakeHash"}},  // Unicode letters are word characters
    };
    for (const auto& c : cases) EXPECT_EQ(matches_in(map, c.text), c.found) << c.text;
}

TEST(SearchMap, OnlyWhereAQuotedHashCanStand) {
    const std::string zero(kZeroSha256);
    std::vector<shared::ResponseEvents> events{
        test::mismatch_event(test::kDrv, {test::kBad[3], test::kBad[2], zero}, test::kGood)};
    const auto map = build_search_replace(std::move(events), true);
    const std::string quoted = "\"" + test::kBad[3] + "\"";
    const std::string indented = "''" + test::kBad[2] + "''";
    struct Case {
        std::string text;
        Syntax syntax;
        std::vector<std::string> found;
    };
    // Placeholders and quoted hashes follow different rules. A placeholder counts only in Nix
    // code, which includes an interpolation inside a string, but not in string text or comments. A
    // quoted hash also counts in a comment, and a double-quoted one even inside an indented
    // string. The reverse does not hold: two single quotes within a double-quoted string are plain
    // text, so the first case with the indented form finds two of its three. Under Syntax::other
    // neither placeholders nor the single-quote form count.
    const std::vector<Case> cases = {
        {"meta.description = \"Set hash to lib.fakeHash first\";", Syntax::nix, {}},
        {"x = ''\n  set lib.fakeHash\n'';", Syntax::nix, {}},
        {"# lib.fakeHash\n/* lib.fakeHash */", Syntax::nix, {}},
        {"h = \"${lib.fakeHash}\"; # lib.fakeHash", Syntax::nix, {"lib.fakeHash"}},
        {"d = \"use " + indented + "\"; e = " + indented + "; # " + indented, Syntax::nix, {indented, indented}},
        {"d = ''see " + quoted + " here''; # " + quoted, Syntax::nix, {quoted, quoted}},
        {"{\"note\": \"replace with lib.fakeHash\", \"h\": " + quoted + ", \"i\": \"" + indented + "\"}", Syntax::other,
         {quoted}},
    };
    for (const auto& c : cases) EXPECT_EQ(matches_in(map, c.text, c.syntax), c.found) << c.text;
}

TEST(SearchMap, ALongDottedNameBeforeAPlaceholder) {
    const std::string zero(kZeroSha256);
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, {zero}, test::kGood)};
    const auto map = build_search_replace(std::move(events), true);
    // Many thousands of names in one reference, and references within
    // references: each is read once.
    std::string dotted;
    std::string placeholders;
    // This makes 400,000 bytes of "a." and 1.8 million of "fakeHash.". A scanner that walked the
    // reference again from each inner name would need time quadratic in the length.
    for (int i = 0; i < 200'000; ++i) {
        dotted += "a.";
        placeholders += "fakeHash.";
    }
    EXPECT_EQ(matches_in(map, "x = " + dotted + "lib.fakeHash;"), std::vector<std::string>{dotted + "lib.fakeHash"});
    // The inner fakeHash names are only steps of the path, so there is one match, covering the
    // whole reference, and it is decided by the last name.
    EXPECT_EQ(matches_in(map, "x = " + placeholders + "fakeSha256;"),
              std::vector<std::string>{placeholders + "fakeSha256"});
    // Neither a last name that merely ends in the placeholder nor a reference that breaks off
    // after a dot may match.
    EXPECT_EQ(matches_in(map, "x = " + dotted + "my-fakeHash; y = " + dotted + ";"), std::vector<std::string>{});
    // The "<" is never closed, so it must not hide the fakeHash that follows it.
    EXPECT_EQ(matches_in(map, "x = " + dotted + "b; y = lib.fakeHash; z = <" + dotted + "b; w = fakeHash;"),
              (std::vector<std::string>{"lib.fakeHash", "fakeHash"}));
}

// Only a placeholder that the expression uses as a value is replaced; the
// same word where Nix reads a name stays, so that the text keeps its meaning
// and still parses.
TEST(SearchMap, PlaceholdersWhereNixReadsANameStay) {
    const std::string zero(kZeroSha256);
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, {zero}, test::kGood)};
    const auto map = build_search_replace(std::move(events), true);
    struct Case {
        std::string text;
        std::vector<std::string> found;
    };
    // The surroundings decide, not the word. In { h ? fakeHash }: h the question mark introduces a
    // default, which is a value, while in x ? fakeHash it tests for an attribute name. Before "=",
    // ":" or "@", or in an inherit list, the word is a name, even with comments or line breaks in
    // between; the expression in parentheses after inherit is searched as usual. A selection such
    // as lib.fakeHash.x stays too, since a string put there would have no attribute x.
    const std::vector<Case> cases = {
        // Formals, with and without defaults, and the names of arguments.
        {"{ lib, fakeHash ? lib.fakeHash }: fakeHash", {"lib.fakeHash", "fakeHash"}},
        {"{ fakeHash }: 1", {}},
        {"{ fakeHash, ... }: 1", {}},
        {"{ a, /* b */ fakeHash # c\n ? 1 }: 1", {}},
        {"{ h ? fakeHash, g ? lib.fakeHash }: h", {"fakeHash", "lib.fakeHash"}},
        {"fakeHash: fakeHash", {"fakeHash"}},
        {"args@{ fakeHash, ... }: args", {}},
        {"{ ... } @ fakeHash: 1", {}},
        {"fakeHash@{ ... }: 1", {}},
        // Attributes and let bindings, attribute paths included.
        {"{ fakeHash = \"x\"; other = 1; }", {}},
        {"{ a.fakeHash = lib.fakeHash; fakeHash.b = 1; }", {"lib.fakeHash"}},
        {"let fakeHash = \"x\"; in fakeHash", {"fakeHash"}},
        {"let /* c */ fakeHash /* d */\n  = 1; in [ fakeHash ]", {"fakeHash"}},
        {"rec { fakeHash = lib.fakeHash; h = fakeHash; }", {"lib.fakeHash", "fakeHash"}},
        {"{ ${lib.fakeHash} = 1; }", {"lib.fakeHash"}},
        // Names of inherit.
        {"let inherit (lib) fakeHash; in fakeHash", {"fakeHash"}},
        {"{ inherit fakeHash; inherit (lib) fakeSha256\n  fakeHash; h = fakeHash; }", {"fakeHash"}},
        {"{ inherit (import ./x.nix { h = lib.fakeHash; }) fakeHash; }", {"lib.fakeHash"}},
        {"{ inherit (lib.fakeHash) x; y = fakeHash; }", {"lib.fakeHash", "fakeHash"}},
        // Attribute paths tested or selected, and selections from the value.
        {"x ? fakeHash || x ? lib.fakeHash", {}},
        {"\"a\".fakeHash (x).fakeHash x . lib.fakeHash", {}},
        {"[ lib.fakeHash.x (lib.fakeHash or null) ]", {}},
        {"x.y or lib.fakeHash", {"lib.fakeHash"}},
        // Uses as values.
        {"h//lib.fakeHash", {"lib.fakeHash"}},
        {"h // fakeHash", {"fakeHash"}},
        {"fakeHash == lib.fakeHash", {"fakeHash", "lib.fakeHash"}},
        {"[ fakeHash lib.fakeHash ]", {"fakeHash", "lib.fakeHash"}},
        {"if fakeHash != null then fakeHash else lib.fakeHash", {"fakeHash", "fakeHash", "lib.fakeHash"}},
        // Paths and URIs that begin with the name.
        {"[ fakeHash/x lib.fakeHash:x ]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(matches_in(map, c.text), c.found) << c.text;
}

TEST(SearchMap, PlaceholdersOnlyWhenAskedForAndForTheirOwnZeroHash) {
    const std::string zero256(kZeroSha256);
    const std::string zero512(kZeroSha512);
    {
        std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, {zero256}, test::kGood)};
        // The key does hold the zero hash, so only the false flag keeps lib.fakeHash from
        // matching.
        EXPECT_TRUE(matches_in(build_search_replace(std::move(events), false), "h = lib.fakeHash;").empty());
    }
    {
        std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, {zero512}, test::kGood)};
        const auto map = build_search_replace(std::move(events), true);
        // fakeHash goes with the SHA-256 zero hash alone, so a SHA-512 key leaves it in place.
        EXPECT_EQ(matches_in(map, "h = lib.fakeSha512; g = lib.fakeHash;"), std::vector<std::string>{"lib.fakeSha512"});
    }
    {
        // Both zero hashes: only the SHA-256 placeholders.
        std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, {zero256, zero512}, test::kGood)};
        const auto map = build_search_replace(std::move(events), true);
        EXPECT_EQ(matches_in(map, "fakeSha512 fakeSha256"), std::vector<std::string>{"fakeSha256"});
    }
}

TEST(SearchMap, HashesWithPatternCharactersMatchLiterally) {
    std::vector<shared::ResponseEvents> events{
        test::mismatch_event(test::kDrv, {"a+b.c*(d)[e]|f\\g$^?{1}"}, test::kGood)};
    const auto map = build_search_replace(std::move(events), false);
    EXPECT_EQ(matches_in(map, "\"a+b.c*(d)[e]|f\\g$^?{1}\""),
              std::vector<std::string>{"\"a+b.c*(d)[e]|f\\g$^?{1}\""});
    // If the "+" were read as a repetition, a+b would accept aab.
    EXPECT_TRUE(matches_in(map, "\"aab.c*(d)[e]|f\\g$^?{1}\"").empty());
    // Hashes shorter than the quick test's prefix are still found.
    std::vector<shared::ResponseEvents> short_events{test::mismatch_event(test::kDrv, {"ab"}, test::kGood)};
    EXPECT_EQ(matches_in(build_search_replace(std::move(short_events), false), "x = ''ab'';"),
              std::vector<std::string>{"''ab''"});
}

TEST(RewriteHash, ReplacesTheMatchOnly) {
    // The end offset is exclusive: bytes 4 to 15 hold lib.fakeHash, and the semicolon at 16
    // survives.
    EXPECT_EQ(rewrite_hash("h = lib.fakeHash;", 4, 16, "\"G\""), "h = \"G\";");
    EXPECT_EQ(rewrite_hash("''x''", 0, 5, "\"G\""), "\"G\"");
    // Offsets count bytes, not characters: the accented letter takes two in UTF-8, so the opening
    // quote is at 3.
    EXPECT_EQ(rewrite_hash("\u00e9 \"x\"", 3, 6, "\"y\""), "\u00e9 \"y\"");
}

TEST(Unquote, RemovesOneEnclosingPair) {
    // An opener is removed even when its closer is absent, but a closer alone stays. For ''' the
    // first two quotes are the opener and the one left is too short to close, so it remains.
    // Single quotes that are not doubled are no delimiter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"abc\"", "abc"}, {"\"abc", "abc"}, {"\"", ""},        {"\"\"", ""},
        {"''abc''", "abc"}, {"''", ""},       {"'''", "'"},      {"''''", ""},
        {"'abc'", "'abc'"}, {"lib.fakeHash", "lib.fakeHash"}, {"abc\"", "abc\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unquote(in), out) << in;
}

TEST(DerivationName, DropsStoreDirectoryHashAndSuffix) {
    // The two steps are independent: a path outside /nix/store loses only its suffix, and one
    // without a suffix still loses the store part.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {test::kDrv, "hello-2.12.1"},
        {"/tmp/store/abc-hello.drv", "/tmp/store/abc-hello"},
        {"/nix/store/abc-hello-2.12.1", "hello-2.12.1"},  // no ".drv": the name stays whole
    };
    for (const auto& [path, name] : cases) EXPECT_EQ((Replacement{path, "\"x\""}.derivation_name()), name) << path;
}

}  // namespace
}  // namespace vz::command::fix_hashes
