/*
 * Checks the event JSON in both directions: exact output text, restoring of the buffer on failure,
 * round trips, and the start of each reader error. Expected strings are spelled out by hand, so a
 * change in key order or in the rule for leaving out timing shows up as a mismatch. The timing
 * helper builds consistent start, stop and duration values for the write and round-trip cases.
 */
#include "shared/response_events.hpp"

#include "error/error.hpp"

#include <gtest/gtest.h>

namespace vz::shared {
namespace {

using namespace std::chrono_literals;

const std::string kDrv = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.drv";
const std::string kOut = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12";

// Derives the stop time from the duration, so a negative duration gives a stop before the start:
// -500ms from 12:00:00 ends at 11:59:59.500.
Timing timing(std::chrono::nanoseconds duration) {
    const TimePoint start = parse_rfc3339("2024-05-01T12:00:00Z");
    return Timing{start, start + duration, duration};
}

struct WriteCase {
    const char* name;
    ResponseEvents event;
    std::string json;
};

TEST(ResponseEventsWrite, MatchesTheRecordForm) {
    // The timing cases sit around the writer's limits. 0s is kept, -2s is dropped, and 4294967296
    // seconds, one more than a u32 holds, is dropped too. With -500ms the timestamps keep their
    // fraction while durationSeconds becomes 0.
    const std::vector<WriteCase> cases = {
        {"built without timing or provenance",
         {BuiltPathResponseEventV1{kDrv, {kOut}, std::nullopt, std::nullopt}},
         R"({"v":"1","c":"BuiltPathResponseEventV1","drv":")" + kDrv + R"(","outputs":[")" + kOut +
             R"("],"provenance":null})"},
        {"built with timing and provenance",
         {BuiltPathResponseEventV1{kDrv, {}, timing(7s), nlohmann::json{{"a", 1}}}},
         R"({"v":"1","c":"BuiltPathResponseEventV1","drv":")" + kDrv +
             R"(","outputs":[],"timing":{"startTime":"2024-05-01T12:00:00Z","stopTime":"2024-05-01T12:00:07Z","durationSeconds":7},"provenance":{"a":1}})"},
        {"failure with equal times",
         {BuildFailureResponseEventV1{kDrv, timing(0s), std::nullopt}},
         R"({"v":"1","c":"BuildFailureResponseEventV1","drv":")" + kDrv +
             R"(","timing":{"startTime":"2024-05-01T12:00:00Z","stopTime":"2024-05-01T12:00:00Z","durationSeconds":0},"provenance":null})"},
        {"negative duration leaves timing out",
         {BuildFailureResponseEventV1{kDrv, timing(-2s), std::nullopt}},
         R"({"v":"1","c":"BuildFailureResponseEventV1","drv":")" + kDrv + R"(","provenance":null})"},
        {"duration beyond 32 bits leaves timing out",
         {BuildFailureResponseEventV1{kDrv, timing(std::chrono::seconds(4294967296LL)), std::nullopt}},
         R"({"v":"1","c":"BuildFailureResponseEventV1","drv":")" + kDrv + R"(","provenance":null})"},
        {"fraction below a second truncates toward zero",
         {BuildFailureResponseEventV1{kDrv, timing(-500ms), std::nullopt}},
         R"({"v":"1","c":"BuildFailureResponseEventV1","drv":")" + kDrv +
             R"(","timing":{"startTime":"2024-05-01T12:00:00Z","stopTime":"2024-05-01T11:59:59.500Z","durationSeconds":0},"provenance":null})"},
        {"hash mismatch",
         {HashMismatchResponseEventV1{"/tmp/x \"q\"", {"ab", "cd"}, "sha256-x="}},
         R"({"v":"1","c":"HashMismatchResponseEventV1","drv":"/tmp/x \"q\"","bad":["ab","cd"],"good":"sha256-x="})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_text(c.event), c.json) << c.name;
        // Checks the expected text itself. nlohmann::json sorts object keys, so its dump may
        // differ in order but not in length; a stray space in the literal would make the sizes
        // differ.
        EXPECT_EQ(nlohmann::json::parse(c.json).dump().size(), c.json.size()) << c.name << ": not compact";
    }
}

TEST(ResponseEventsWrite, RefusesInvalidUtf8AndLeavesTheBufferAsItWas) {
    // The existing "[" stands for text already in the buffer, which must survive the failure.
    std::string out = "[";
    // The byte 0xff never occurs in valid UTF-8. It sits in drv, after the envelope and tag have
    // been appended, so the final check fails if the partial text is not removed.
    const ResponseEvents event{HashMismatchResponseEventV1{"/nix/store/\xff", {}, ""}};
    try {
        write_json(event, out);
        FAIL() << "wrote invalid UTF-8";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
    EXPECT_EQ(out, "[");
}

TEST(ResponseEventsRead, RoundTripsEveryVariant) {
    // The timing uses whole seconds because the written form drops fractions of the duration, and
    // 3.5s would not compare equal afterwards. Repeated outputs must both survive, and an absent
    // provenance is written as null and must come back as absent.
    const std::vector<ResponseEvents> events = {
        {BuiltPathResponseEventV1{kDrv, {kOut, kOut}, timing(3s), nlohmann::json("p")}},
        {BuildFailureResponseEventV1{kDrv, std::nullopt, std::nullopt}},
        {HashMismatchResponseEventV1{kDrv, {"a"}, "b"}},
    };
    for (const auto& event : events) EXPECT_EQ(json::from_text<ResponseEvents>(to_json_text(event)), event);
}

TEST(ResponseEventsRead, AcceptsTagsAnywhereAndUnknownKeys) {
    // Both tags come after record fields, and "v" comes last, so the reader cannot depend on
    // seeing them first. The unknown "extra" key is skipped, and the missing timing reads as
    // absent.
    const auto event = json::from_text<ResponseEvents>(
        R"({"drv":"d","extra":[1],"c":"BuildFailureResponseEventV1","provenance":null,"v":"1"})");
    EXPECT_EQ(event, (ResponseEvents{BuildFailureResponseEventV1{"d", std::nullopt, std::nullopt}}));
}

TEST(ResponseEventsRead, RefusesWithTheReaderTexts) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    // The cases cover a wrong or missing version, an unknown type, a missing field and a repeated
    // one. In the last case the reader refuses durationSeconds of -1, even though the writer
    // accepts a Timing with a negative duration and leaves it out.
    const Case cases[] = {
        {R"({"v":"2","c":"BuildFailureResponseEventV1","drv":"d"})", "unknown variant `2`, expected `1`"},
        {R"({"c":"BuildFailureResponseEventV1","drv":"d"})", "missing field `v`"},
        {R"({"v":"1","c":"Other","drv":"d"})", "unknown variant `Other`, expected one of `BuiltPathResponseEventV1`"},
        {R"({"v":"1","c":"HashMismatchResponseEventV1","drv":"d","bad":[]})", "missing field `good`"},
        {R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"d","drv":"e"})", "duplicate field `drv`"},
        {R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"d","timing":{"startTime":"2024-05-01T12:00:00Z","stopTime":"2024-05-01T12:00:00Z","durationSeconds":-1}})",
         "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        try {
            json::from_text<ResponseEvents>(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const json::JsonError& e) {
            // rfind with position 0 can match only at the start, making this a prefix test; what()
            // may carry more text after the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace vz::shared
