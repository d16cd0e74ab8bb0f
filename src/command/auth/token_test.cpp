/*
 * Checks how list replies are read, dated, drawn as a table and noted, and how service addresses
 * are built, all without a network. Most tests feed JSON to read_device_tokens and compare the
 * result of format_date or token_listing with exact text, so a change of wording or spacing shows
 * up here. The helpers token_json and tokens make numbered entries for the table tests.
 */
#include "command/auth/token.hpp"

#include "error/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vz::command {
namespace {

// The number fills the last twelve digits of the identifier and the description, so entry 3 ends
// in 000000000003 and is called "d3". The extra key "x" checks that unknown members are passed
// over. Doubled braces are fmt's escape for single ones.
std::string token_json(int n) {
    return fmt::format(R"({{"uuid_v7":"0190a5b4-0000-7000-8000-{:012d}","description":"d{}",)"
                       R"("expires_at":null,"issued_at":"2025-03-04T05:06:59+02:00","token_type":"coarse","x":1}})",
                       n, n);
}

// Goes through the JSON reader instead of filling the structs directly. A count of 0 gives "[]",
// the empty list.
std::vector<DeviceToken> tokens(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) body += (i ? "," : "") + token_json(i);
    return read_device_tokens(body + "]");
}

TEST(DeviceTokens, ReadsTheListReplyAndRefusesUnknownTokenTypes) {
    // Covers three things at once: upper-case hex digits come back in lower case, a missing
    // "expires_at" reads as empty, and "fine" differs from the member's default of Coarse, so the
    // value must really have been read.
    const auto read = read_device_tokens(
        R"([{"uuid_v7":"0190A5B4-0000-7000-8000-000000000001","description":"ci","issued_at":null,"token_type":"fine"}])");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].uuid_v7.to_string(), "0190a5b4-0000-7000-8000-000000000001");
    EXPECT_FALSE(read[0].expires_at);
    EXPECT_EQ(read[0].token_type, TokenType::Fine);
    EXPECT_THROW(read_device_tokens(R"([{"uuid_v7":"0190a5b4-0000-7000-8000-000000000001","description":"ci",)"
                                    R"("token_type":"medium"}])"),
                 vz::Error);
}

TEST(DeviceTokens, DatesAreMinutesInUtcOrNever) {
    EXPECT_EQ(format_date(std::nullopt), "never");
    // Every year RFC 3339 can write, also those beyond a nanosecond clock.
    const std::pair<std::string, std::string> cases[] = {
        {"2025-03-04T05:06:59+02:00", "2025-03-04 03:06 UTC"},
        {"9999-12-31T23:59:59Z", "9999-12-31 23:59 UTC"},
        {"9999-12-31T23:59:59.999-01:00", "10000-01-01 00:59 UTC"},
        {"2262-04-12T00:00:00Z", "2262-04-12 00:00 UTC"},
        {"1600-02-29T12:30:00Z", "1600-02-29 12:30 UTC"},
        {"0001-01-01T00:00:00Z", "0001-01-01 00:00 UTC"},
        {"1969-12-31T23:59:30Z", "1969-12-31 23:59 UTC"},
    };
    // Each time passes through the reader and the formatter together. An offset is applied before
    // the seconds are dropped: 05:06:59+02:00 becomes 03:06, and 23:59:59.999-01:00 on the last
    // day of 9999 moves on to 00:59 in year 10000.
    for (const auto& [text, shown] : cases) {
        const auto read = read_device_tokens(fmt::format(
            R"([{{"uuid_v7":"0190a5b4-0000-7000-8000-000000000001","description":"d","expires_at":"{}",)"
            R"("issued_at":null,"token_type":"coarse"}}])",
            text));
        // Stops the test here if the list is empty, since the next line indexes into it.
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(format_date(read[0].expires_at), shown) << text;
    }
}

TEST(DeviceTokens, TableShowsUpToTheLimitAndNotesTheRest) {
    // With no rows the titles alone set the widths: "ID" takes 2 columns, so its rule has 4
    // dashes.
    const std::string header =
        "┌────┬─────────────┬─────────┬────────┬──────┐\n"
        "│ ID │ Description │ Expires │ Issued │ Type │\n"
        "├────┼─────────────┼─────────┼────────┼──────┤\n"
        "└────┴─────────────┴─────────┴────────┴──────┘\n\n";
    EXPECT_EQ(token_listing(tokens(0), 10).table, header);
    EXPECT_EQ(token_listing(tokens(0), 10).note, "");
    // One token exists but the limit hides it. The table must equal the empty one, which shows
    // that a hidden 36-character identifier does not stretch its column.
    EXPECT_EQ(token_listing(tokens(1), 0).table, header);
    EXPECT_EQ(token_listing(tokens(1), 0).note,
              "\nShowing 0 of 1 token (1 not shown). Use --limit <N> or -n <N> to see more.\n");
    EXPECT_EQ(token_listing(tokens(12), 10).note,
              "\nShowing 10 of 12 tokens (2 not shown). Use --limit <N> or -n <N> to see more.\n");
    // The limit equals the count: nothing is hidden, so there is no note.
    EXPECT_EQ(token_listing(tokens(3), 3).note, "");

    // Here the values set the widths of some columns: "coarse" is 6 columns against 4 for "Type",
    // while "never" is narrower than "Expires" and is padded.
    EXPECT_EQ(token_listing(tokens(1), 10).table,
              "┌──────────────────────────────────────┬─────────────┬─────────┬──────────────────────┬────────┐\n"
              "│ ID                                   │ Description │ Expires │ Issued               │ Type   │\n"
              "├──────────────────────────────────────┼─────────────┼─────────┼──────────────────────┼────────┤\n"
              "│ 0190a5b4-0000-7000-8000-000000000000 │ d0          │ never   │ 2025-03-04 03:06 UTC │ coarse │\n"
              "└──────────────────────────────────────┴─────────────┴─────────┴──────────────────────┴────────┘\n\n");
}

TEST(DeviceTokens, TableColumnsAreAlignedOnTheTerminal) {
    const auto listed = read_device_tokens(
        R"([{"uuid_v7":"0190a5b4-0000-7000-8000-000000000001","description":"日本語 build","token_type":"fine"},)"
        R"({"uuid_v7":"0190a5b4-0000-7000-8000-000000000002","description":"ci","token_type":"coarse"}])");
    const auto table = token_listing(listed, 10).table;
    // Three double-width characters, a space and "build" make 6 + 1 + 5 = 12 columns, one more
    // than "Description". The rule therefore has 14 dashes, and "ci" is padded by 10 besides its
    // border blank.
    EXPECT_NE(table.find("│ 日本語 build │"), std::string::npos) << table;
    EXPECT_NE(table.find("│ ci           │"), std::string::npos) << table;
    EXPECT_NE(table.find("┬──────────────┬"), std::string::npos) << table;
}

TEST(DeviceTokens, ControlCharactersInADescriptionAreShownEscaped) {
    const auto listed = read_device_tokens(
        R"([{"uuid_v7":"0190a5b4-0000-7000-8000-000000000001","token_type":"fine",)"
        R"("description":"ci\u001b]0;owned\u0007\r\u001b[2Jx\n\u009b1m\u007f"}])");
    const auto table = token_listing(listed, 10).table;
    // The escapes are ordinary visible text and count towards the width, so the longest
    // description has exactly one blank on each side.
    EXPECT_NE(table.find(R"(│ ci\u{1b}]0;owned\u{7}\r\u{1b}[2Jx\n\u{9b}1m\u{7f} │)"), std::string::npos) << table;
    // The line feed is not in this list because the table itself contains line feeds.
    for (const char raw : {'\x1b', '\x07', '\r', '\x7f'}) EXPECT_EQ(table.find(raw), std::string::npos) << int(raw);
    // U+009B is a control character too, and in UTF-8 it is the two bytes C2 9B, so it is searched
    // for as a pair.
    EXPECT_EQ(table.find("\xc2\x9b"), std::string::npos) << table;
}

TEST(DeviceTokens, EachValueIsOnePathSegment) {
    const auto api = Url::parse("https://api.example/v1");
    // The slash, the percent sign and the blank inside the middle value must all be encoded, while
    // the existing path of the address is kept in front.
    EXPECT_EQ(service_url(api, {"orgs", "a/b%c d", "device_tokens"}).as_str(),
              "https://api.example/v1/orgs/a%2Fb%25c%20d/device_tokens");
    // A data address has no hierarchical path to append to. The message must be the context added
    // by service_url, naming the address, and not the inner error.
    try {
        service_url(Url::parse("data:text/plain,x"), {"orgs"});
        FAIL() << "an opaque address took segments";
    } catch (const vz::Error& e) {
        EXPECT_EQ(e.display(), "the service address data:text/plain,x cannot take path segments");
    }
}

}  // namespace
}  // namespace vz::command
