// Syntax, scalars and built-in types: each text with its position.
#include "json/json.hpp"
#include "json/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vz::json {
namespace {

using test::error_of;
using test::TextCase;

// An error on an unexpected byte counts that byte from 1, so the x in "{} x" is column 4. An error
// at the end of the text gives the bytes already read on the last line, so empty input is column
// 0.
TEST(Syntax, ErrorsNameWhatWasWrongAndWhere) {
    const TextCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"// note\n{}", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\u12G4\"", "invalid escape at line 1 column 8"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"a\":\n  [1,\n   2,,]}", "expected value at line 3 column 6"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    // A generic value accepts every kind of JSON, so a type mismatch cannot hide the syntax error
    // a row is about.
    for (const auto& c : cases) EXPECT_EQ(error_of<nlohmann::json>(c.input), c.error) << c.input;
}

// 1e400 is well formed but too large for a double, and still counts as syntax; eof is kept for
// text that stops early.
TEST(Syntax, CategoriesTellSyntaxFromEndOfInput) {
    const std::pair<std::string, Category> cases[] = {
        {"", Category::eof}, {"[1", Category::eof}, {"\"a", Category::eof},
        {"x", Category::syntax}, {"{} {}", Category::syntax}, {"1e400", Category::syntax},
    };
    for (const auto& [input, category] : cases) {
        try {
            (void)parse(input);
            // Reached only when parse() accepted the input; the failure is non-fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << input;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.category(), category) << input;
        }
    }
}

TEST(Syntax, GenericValuesKeepNumberKindsAndTheLastOfRepeatedKeys) {
    // The integers sit on the edges of 64 bits: 18446744073709551615 is the largest unsigned
    // value, and one more turns into floating point. The whitespace around the object must be
    // accepted too.
    const auto value = parse(" {\"u\": 18446744073709551615, \"i\": -9223372036854775808, \"f\": 1.5, \"big\": 18446744073709551616,"
                             " \"z\": -0, \"s\": \"\\u00e9\\ud83d\\ude00\\n\", \"a\": [true, false, null], \"k\": 1, \"k\": 2}\r\n\t ");
    EXPECT_TRUE(value["u"].is_number_unsigned());
    EXPECT_EQ(value["u"].get<std::uint64_t>(), 18446744073709551615u);
    // is_number_integer() is also true for unsigned values, so the second half is what proves the
    // signed kind.
    EXPECT_TRUE(value["i"].is_number_integer() && !value["i"].is_number_unsigned());
    EXPECT_EQ(value["i"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["big"].is_number_float());
    // An integer zero could not keep the minus sign.
    EXPECT_TRUE(value["z"].is_number_float());
    EXPECT_EQ(value["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(value["a"], nlohmann::json::parse("[true, false, null]"));
    EXPECT_EQ(value["k"], 2);
    // One level less than the 128 brackets refused in the error table, so the two tests hold the
    // limit from both sides.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_NO_THROW((void)parse(deep));
}

// Strings are scanned several bytes at a time: quotes, escapes, control
// characters and non-ASCII bytes must be found at every offset.
TEST(Syntax, StringsAreReadAlikeWhereverTheirSpecialBytesFall) {
    for (std::size_t before = 0; before < 20; ++before) {
        const std::string lead(before, 'a');
        // Lead and tail add up to 19 bytes, so only the offset of the special byte changes between
        // rounds.
        const std::string tail(19 - before, 'b');
        EXPECT_EQ(parse("\"" + lead + "\\n" + tail + "\"").get<std::string>(), lead + "\n" + tail) << before;
        EXPECT_EQ(parse("\"" + lead + "\xc3\xa9" + tail + "\"").get<std::string>(), lead + "\xc3\xa9" + tail) << before;
        EXPECT_EQ(parse("\"" + lead + "\"").get<std::string>(), lead) << before;
        // The opening quote comes first and columns start at 1: with before = 3 the tab is byte 5.
        const std::string column = std::to_string(before + 2);
        EXPECT_EQ(error_of<nlohmann::json>("\"" + lead + "\t" + tail + "\""),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column)
            << before;
        // Unlike the control character, bad UTF-8 is reported at the closing quote: 19 plain
        // bytes, the bad byte and two quotes give column 22 wherever the bad byte lies.
        EXPECT_EQ(error_of<nlohmann::json>("\"" + lead + "\xff" + tail + "\""),
                  "invalid unicode code point at line 1 column " + std::to_string(before + tail.size() + 3))
            << before;
        // \xc3 starts a two-byte sequence, but what follows is a b or, when before is 19, the
        // closing quote.
        EXPECT_EQ(error_of<nlohmann::json>("\"" + lead + "\xc3" + tail + "\""),
                  "invalid unicode code point at line 1 column " + std::to_string(before + tail.size() + 3))
            << before;
        // Bytes after the closing quote do not count for the string.
        EXPECT_EQ(parse("[\"" + lead + "\",\"\xc3\xa9\"]"), nlohmann::json::array({lead, "\xc3\xa9"})) << before;
    }
}

TEST(Scalars, TypeAndRangeErrors) {
    // A scalar is read whole before its type is judged, so the column is its last byte. An array
    // or object is refused before its bracket is taken, hence column 0 for "[1]". Spelling decides
    // the kind: 1.0 is the wrong type for u64, while -1 is an integer out of range and so an
    // invalid value.
    const TextCase unsigned64[] = {
        {"\"x\"", "invalid type: string \"x\", expected u64 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
        {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {"null", "invalid type: null, expected u64 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
        {" {}", "invalid type: map, expected u64 at line 1 column 1"},
    };
    for (const auto& c : unsigned64) EXPECT_EQ(error_of<std::uint64_t>(c.input), c.error) << c.input;
    EXPECT_EQ(error_of<std::uint8_t>("300"), "invalid value: integer `300`, expected u8 at line 1 column 3");
    EXPECT_EQ(error_of<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
    EXPECT_EQ(error_of<std::uint32_t>("-5"), "invalid value: integer `-5`, expected u32 at line 1 column 2");
    EXPECT_EQ(error_of<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    // 2^63 fits std::uint64_t, so it arrives as the unsigned alternative and is refused for
    // exceeding the i64 maximum by one.
    EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(error_of<std::int64_t>("0.5"), "invalid type: floating point `0.5`, expected i64 at line 1 column 3");
    EXPECT_EQ(error_of<std::string>("true"), "invalid type: boolean `true`, expected a string at line 1 column 4");
    EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(error_of<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
    EXPECT_EQ(error_of<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
    // The position is that of the innermost value, the 1 at byte 7, and stays unchanged as the
    // error leaves the array.
    EXPECT_EQ(error_of<std::vector<std::string>>("[\"a\", 1]"),
              "invalid type: integer `1`, expected a string at line 1 column 7");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((error_of<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(error_of<std::optional<std::uint8_t>>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
}

TEST(Scalars, ValuesInRange) {
    EXPECT_EQ(from_text<std::uint8_t>("255"), 255);
    EXPECT_EQ(from_text<std::int8_t>("-128"), -128);
    EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(from_text<double>("-2"), -2.0);
    EXPECT_EQ(from_text<double>("2.5e-1"), 0.25);
    // The length is given because the std::string constructor would otherwise stop at the NUL,
    // which is the sixth character.
    EXPECT_EQ(from_text<std::string>("\"a\\\"b\\/c\\u0000\""), std::string("a\"b/c\0", 6));
    EXPECT_EQ(from_text<std::optional<std::string>>("null"), std::nullopt);
    EXPECT_EQ(from_text<Tristate<int>>("null"), Tristate<int>::null());
    EXPECT_EQ(from_text<Tristate<int>>("4"), Tristate<int>::given(4));
    // In a map the later of two repeated keys wins, whereas a record refuses them unless built
    // with keep_last().
    const auto map = from_text<std::map<std::string, int>>("{\"b\": 1, \"a\": 2, \"b\": 3}");
    EXPECT_EQ(map, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
}

// An in-memory value has no text to point into, so the messages match those for text without the
// line and column.
TEST(FromJson, ErrorsCarryNoPosition) {
    const TextCase cases[] = {
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u64"},
        {"\"x\"", "invalid type: string \"x\", expected u64"},
    };
    for (const auto& c : cases) {
        try {
            (void)from_json<std::uint64_t>(nlohmann::json::parse(c.input));
            ADD_FAILURE() << c.input;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_FALSE(e.has_position());
        }
    }
    EXPECT_EQ(from_json<std::vector<int>>(nlohmann::json::parse("[1,2]")), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vz::json
