/*
 * Pins the exact text of debug renderings by comparing them with literal strings. Tables of input
 * and expected output cover quoting and control-character escaping, and single checks cover
 * values, containers and the record builders. Two local types stand for the two ways a type can
 * supply its own rendering.
 */
#include "util/debug.hpp"

#include "util/control_characters.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(Debug, QuotesTextWithEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
        {"bad \xff byte", R"("bad \xFF byte")"},
        {"cut \xe2\x9c", R"("cut \xE2\x9C")"},
    };
    for (const auto& [input, rendered] : cases) EXPECT_EQ(debug_quoted(input), rendered);
    EXPECT_EQ(debug_quoted_char('\''), R"('\'')");
    EXPECT_EQ(debug_quoted_char('"'), R"('"')");
    EXPECT_EQ(debug_quoted_char('x'), "'x'");
}

// Unlike debug_quoted, escape_controls leaves quotes, backslashes and undecodable bytes as they
// are. It also escapes line separators and the direction marks. The last row holds the neighbours
// just outside those ranges, U+2027, U+202F, U+2065 and U+206A, which must pass unchanged.
TEST(Debug, EscapesOnlyControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
        {"a\nb\tc\rd", R"(a\nb\tc\rd)"},
        {std::string("nul\0", 4), R"(nul\0)"},
        {"\x1b]0;title\x07", R"(\u{1b}]0;title\u{7})"},
        {"\x7f \xc2\x9b", R"(\u{7f} \u{9b})"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"bad \xff byte", "bad \xff byte"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"(line\u{2028}para\u{2029})"},
        {"\xe2\x80\xaa" "embed\xe2\x80\xac" "over\xe2\x80\xae", R"(\u{202a}embed\u{202c}over\u{202e})"},
        {"\xe2\x81\xa6" "isolate\xe2\x81\xa9", R"(\u{2066}isolate\u{2069})"},
        {"\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
    };
    for (const auto& [input, escaped] : cases) EXPECT_EQ(escape_controls(input), escaped);
}

TEST(Debug, RendersValuesOptionalsAndContainers) {
    EXPECT_EQ(debug(std::string("x")), R"("x")");
    EXPECT_EQ(debug(std::filesystem::path("/etc/nix/nix.conf")), R"("/etc/nix/nix.conf")");
    EXPECT_EQ(debug(true), "true");
    EXPECT_EQ(debug(-42), "-42");
    EXPECT_EQ(debug(std::optional<std::string>()), "None");
    EXPECT_EQ(debug(std::optional<std::string>("a")), R"(Some("a"))");
    // The outer optional holds a value, which is itself an empty optional, so both levels must
    // show.
    EXPECT_EQ(debug(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
    EXPECT_EQ(debug(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
    EXPECT_EQ(debug(std::vector<int>{}), "[]");
    EXPECT_EQ(debug(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
}

// Takes the member-function route through vz::debug, and nests inside other records and lists.
struct Inner {
    int n = 0;
    std::string debug() const { return DebugStruct("Inner").field("n", n).finish(); }
};

// An enum cannot have member functions, so it is rendered by the free debug_form, found by
// argument-dependent lookup.
enum class Colour { Red };
std::string debug_form(Colour) { return "Red"; }

TEST(Debug, BuildsRecordsAndTuples) {
    // Each field goes through vz::debug, so this one record covers a nested record, an enum, an
    // optional path and a list of records.
    const std::string rendered = DebugStruct("Args")
                                     .field("inner", Inner{3})
                                     .field("colour", Colour::Red)
                                     .field("path", std::optional<std::filesystem::path>("/x"))
                                     .field("list", std::vector<Inner>{Inner{1}})
                                     .finish();
    EXPECT_EQ(rendered,
              R"(Args { inner: Inner { n: 3 }, colour: Red, path: Some("/x"), list: [Inner { n: 1 }] })");
    // With no fields, finish() must add neither braces nor, for the tuple below, parentheses.
    EXPECT_EQ(DebugStruct("LoggedOut").finish(), "LoggedOut");
    EXPECT_EQ(DebugTuple("StorePathName").field(std::string("hello")).finish(),
              R"(StorePathName("hello"))");
    EXPECT_EQ(DebugTuple("Unit").finish(), "Unit");
    EXPECT_EQ(debug(DebugRaw{"as is"}), "as is");
}

}  // namespace
}  // namespace vz
