/*
 * Checks the exact text format_record makes of an event record: the order and padding of its
 * parts, the colour escapes, the escaping of control characters and the bound on its size. The
 * fixture owns two nested spans, a field list and a source location; event() builds a record that
 * borrows them, and the tests change single members of it before formatting. The first four tests
 * compare whole strings, so a change of one space in the layout fails them. The last builds far
 * more than fits and checks only the size, the ending and the note on what was left out.
 */
#include "logging/record_format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace vz::log {
namespace {

class RecordFormat : public ::testing::Test {
protected:
    // No fields and a null parent: this one ends the chain, and its line has no "with" part.
    std::shared_ptr<const SpanRecord> outer = std::make_shared<const SpanRecord>(
        SpanRecord{"veltrane_zivi", "main", Level::info, {}, nullptr});
    std::shared_ptr<const SpanRecord> inner = std::make_shared<const SpanRecord>(
        SpanRecord{"veltrane_zivi::auth", "login", Level::info,
                   {{"method", "\"token\""}, {"attempt", "2"}}, outer});
    std::vector<RenderedField> fields{{"user", "\"alice\""}, {"tries", "3"}};
    // In a default member initializer, current() names the place of the constructor that uses it,
    // not necessarily this line, so the tests take the expected position from here through
    // at_line().
    std::source_location here = std::source_location::current();

    // The record only views the fixture's strings and fields and holds the span as a raw pointer,
    // so what is passed in must outlive it.
    EventRecord event(const SpanRecord* span) const {
        using namespace std::chrono_literals;
        return EventRecord{std::chrono::sys_days{2024y / std::chrono::May / 1} + 10h + 5s + 123456us,
                           Level::warn, "veltrane_zivi::auth", "Logged in", fields, here, span};
    }
    std::string at_line() const { return fmt::format("{}:{}", here.file_name(), here.line()); }
};

TEST_F(RecordFormat, ShowsFieldsLocationAndSpansInnermostFirst) {
    // The level is right-aligned to five characters: WARN gets a second space before it, ERROR in
    // the next test does not.
    EXPECT_EQ(format_record(event(inner.get()), false),
              "  2024-05-01T10:00:05.123456Z  WARN veltrane_zivi::auth: Logged in, user: \"alice\", "
              "tries: 3\n"
              "    at " + at_line() + "\n"
              "    in veltrane_zivi::auth::login with method: \"token\", attempt: 2\n"
              "    in veltrane_zivi::main\n"
              "\n");
}

TEST_F(RecordFormat, WithoutMessageOrSpans) {
    EventRecord e = event(nullptr);
    e.message = "";
    e.level = Level::error;
    // With an empty message the first field follows the target's colon directly, with no leading
    // comma.
    EXPECT_EQ(format_record(e, false),
              "  2024-05-01T10:00:05.123456Z ERROR veltrane_zivi::auth: user: \"alice\", tries: 3\n"
              "    at " + at_line() + "\n\n");
}

TEST_F(RecordFormat, ColourMarksEachPart) {
    EventRecord e = event(inner.get());
    e.fields = {};
    e.level = Level::info;
    // The padding space of INFO lies inside the coloured part, and a span without fields gets no
    // "with".
    EXPECT_EQ(format_record(e, true),
              "  \x1b[2m2024-05-01T10:00:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[1mveltrane_zivi::auth\x1b[0m: Logged in\n"
              "    \x1b[2mat\x1b[0m " + at_line() + "\n"
              "    \x1b[2min\x1b[0m \x1b[1mveltrane_zivi::auth::login\x1b[0m \x1b[2mwith\x1b[0m "
              "\x1b[3mmethod\x1b[0m: \"token\", \x1b[3mattempt\x1b[0m: 2\n"
              "    \x1b[2min\x1b[0m \x1b[1mveltrane_zivi::main\x1b[0m\n"
              "\n");
    EXPECT_EQ(format_record(e, false).find('\x1b'), std::string::npos);
}

TEST_F(RecordFormat, ControlCharactersInMessagesAndValuesAreEscaped) {
    const std::string forged = "x\n  2024-05-01T10:00:06.000000Z  INFO veltrane_zivi: forged\r\x1b]0;title\x07";
    const std::vector<RenderedField> outside{{"resp_text", forged}};
    const auto span = std::make_shared<const SpanRecord>(
        SpanRecord{"veltrane_zivi::auth", "login", Level::info, {{"name", "a\nb"}}, nullptr});
    // Kept in a named string because the record's message is only a view; a temporary would be
    // gone before formatting.
    const std::string message = "said: " + forged;
    EventRecord e = event(span.get());
    e.message = message;
    e.fields = outside;
    const std::string escaped = R"(x\n  2024-05-01T10:00:06.000000Z  INFO veltrane_zivi: forged\r\u{1b}]0;title\u{7})";
    for (const bool colour : {false, true}) {
        const auto record = format_record(e, colour);
        EXPECT_EQ(record.find('\r'), std::string::npos);
        EXPECT_EQ(record.find('\x07'), std::string::npos);
        // One newline each for the event, "at" and "in" lines and one for the closing empty line;
        // a raw newline from the message, the field or the span's value would raise the count.
        EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 4) << record;
        if (!colour) {
            EXPECT_EQ(record, "  2024-05-01T10:00:05.123456Z  WARN veltrane_zivi::auth: said: " + escaped +
                                  ", resp_text: " + escaped + "\n    at " + at_line() +
                                  "\n    in veltrane_zivi::auth::login with name: a\\nb\n\n");
        }
    }
}

TEST_F(RecordFormat, ARecordStaysWithinItsLimitHoweverManySpansEncloseIt) {
    // Fields are cut at 4 KiB before they are escaped; escaping a control
    // character makes it several bytes.
    const std::string wide(4096, '\x01');
    std::shared_ptr<const SpanRecord> span;
    for (int i = 0; i < 300; ++i)
        span = std::make_shared<const SpanRecord>(
            SpanRecord{"veltrane_zivi", "nested", Level::info, {{"payload", wide}}, span});
    std::vector<RenderedField> many;
    for (int i = 0; i < 8; ++i) many.push_back({"value", wide});
    const EventRecord big{std::chrono::sys_days{std::chrono::year(2024) / std::chrono::May / 1},
                          Level::warn,
                          "veltrane_zivi::auth",
                          "Logged in",
                          many,
                          here,
                          span.get()};
    // The first record has a short event line and too many spans; the second also has eight wide
    // values, 163840 bytes once escaped, so its event line passes half the limit and is cut too.
    for (const EventRecord& record : {event(span.get()), big}) {
        const std::string text = format_record(record, true);
        EXPECT_LE(text.size(), kRecordLimit);
        EXPECT_TRUE(text.ends_with("\n\n")) << text.substr(text.size() - 200);
        EXPECT_NE(text.find("enclosing spans left out"), std::string::npos);
    }
    // The spans that fit are shown, innermost first; one of them is.
    EXPECT_NE(format_record(event(span.get()), false).find("in veltrane_zivi::nested with payload"), std::string::npos);
}

}  // namespace
}  // namespace vz::log
