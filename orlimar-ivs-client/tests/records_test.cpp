/*
 * Checks the JSON formats that the client reads and writes: check-in replies, the stored identity
 * record, events and correlation input. The parsing tests feed literal text to a parser, then
 * compare fields, rewritten text or the exact wording of a failure, including its line and column.
 * Malformed input goes through failure_of, which turns a thrown vz::Error into a string, so a
 * table of bad inputs can be checked in one loop. The event tests go the other way: sample_event
 * builds an Event and its serialized text is compared, so key order counts.
 */
#include <gtest/gtest.h>

#include <regex>

#include "collator.hpp"
#include "error/error.hpp"
#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/storage.hpp"
#include "vs_correlation.hpp"

namespace orlimar_ivs {
namespace {

// Runs f and returns the display text of the vz::Error it throws. The fallback text differs from
// the failures expected below, so input that is wrongly accepted shows up as a mismatch.
// Exceptions of other types pass through and fail the test.
std::string failure_of(auto&& f) {
    try {
        f();
    } catch (const vz::Error& e) {
        return e.display();
    }
    return "no failure";
}

// A payload arrives as a string that itself holds JSON text and is parsed a second time, which is
// why it compares equal to an object here. A flag without a payload keeps an empty optional.
TEST(CheckinTest, ReadsFlagsPayloadsAndServerOptions) {
    auto checkin = parse_checkin(
        R"({"options":{"provenance":{"variant":true,"payload":"{\"enabled\": true}"},"b":{"variant":"x"}}})");
    // The input has no server_options, and the default then allows zstd. A list that is present
    // but empty does not, as CompressionSets shows.
    EXPECT_TRUE(checkin.server_options.compression_algorithms.zstd);
    ASSERT_EQ(checkin.options.size(), 2u);
    EXPECT_EQ(*checkin.options["provenance"]->payload, Json::parse(R"({"enabled":true})"));
    EXPECT_FALSE(checkin.options["b"]->payload);

    auto facts = checkin.as_feature_facts();
    EXPECT_EQ(facts["$feature/provenance"], true);
    EXPECT_EQ(facts["$feature/b"], "x");
    // Only the size is compared, so this test does not pin the order of the flag names.
    EXPECT_EQ(facts["$active_feature_flags"].size(), 2u);
    EXPECT_EQ(Checkin{}.as_feature_facts(), Json::parse(R"({"$active_feature_flags":[]})"));
}

// Positions tell how far the reader had got. A duplicate is reported at the end of the second key,
// a missing field at the closing brace of its object: in the first row the outer object closes at
// character 48 without `options`. A payload that is not JSON carries two positions: column 2
// inside the payload text, where "no" departs from "null", then column 50, the brace that closes
// the feature.
TEST(CheckinTest, RejectsMalformedRepliesWithTheReaderTextAndPosition) {
    struct Case {
        const char* text;
        const char* failure;
    } cases[] = {
        {R"({"server_options":{"compression_algorithms":[]}})", "missing field `options` at line 1 column 48"},
        {R"({"options":{},"options":{}})", "duplicate field `options` at line 1 column 23"},
        {R"({"options":{},"server_options":{"compression_algorithms":[]},"server_options":{}})",
         "duplicate field `server_options` at line 1 column 77"},
        {R"({"options":{"a":{"variant":1,"variant":2}}})", "duplicate field `variant` at line 1 column 38"},
        {R"({"options":{"a":{"variant":1,"payload":"1","payload":"2"}}})",
         "duplicate field `payload` at line 1 column 52"},
        {R"({"options":{},"server_options":{"compression_algorithms":[],"compression_algorithms":[]}})",
         "duplicate field `compression_algorithms` at line 1 column 84"},
        {R"({"options":{"a":{"payload":"1"}}})", "missing field `variant` at line 1 column 31"},
        {R"({"options":{"a":{"variant":1,"payload":null}}})", "invalid type: null, expected a string at line 1 column 43"},
        {R"({"options":{"a":{"variant":1,"payload":"not json"}}})",
         "expected ident at line 1 column 2 at line 1 column 50"},
        {R"({"options":{},"server_options":{}})", "missing field `compression_algorithms` at line 1 column 33"},
        {R"({"options":{},"server_options":{"compression_algorithms":"zstd"}})",
         "invalid type: string \"zstd\", expected a sequence at line 1 column 63"},
        {R"({"options":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
        {R"([{"compression_algorithms":[]}])",
         "invalid length 1, expected struct Checkin with 2 elements at line 1 column 31"},
        {R"({"options":{"a":[1]}})", "invalid length 1, expected struct Feature with 2 elements at line 1 column 19"},
        {R"({"options":{}} x)", "trailing characters at line 1 column 16"},
        {R"({"options":{)", "EOF while parsing an object at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { parse_checkin(c.text); }), c.failure) << c.text;
}

// Unknown keys are skipped both at the top level and inside a feature. A repeated flag name is map
// data, not a repeated struct field, so it is no error: the second "a" replaces the first and one
// entry with variant 2 remains.
TEST(CheckinTest, OtherKeysAreSkippedAndARepeatedFlagKeepsItsLastFeature) {
    auto checkin = parse_checkin(R"({"extra":[1],"options":{"a":{"variant":1,"x":{}},"a":{"variant":2}}})");
    ASSERT_EQ(checkin.options.size(), 1u);
    EXPECT_EQ(checkin.options["a"]->variant, 2);
    // Arrays are read by position: a check-in is server options followed by options, and a feature
    // is variant followed by payload. The payload element is still JSON text, so "[1]" becomes an
    // array.
    auto positional = parse_checkin(R"([{"compression_algorithms":["identity"]},{"a":[true,"[1]"]}])");
    EXPECT_FALSE(positional.server_options.compression_algorithms.zstd);
    EXPECT_EQ(*positional.options["a"]->payload, Json::parse("[1]"));
}

// The list turns zstd on wherever the name stands in it, also when written as the object
// {"zstd":null}. Matching is case-sensitive, an unknown name such as gzip is accepted without
// effect, and an empty list leaves zstd off.
TEST(CheckinTest, CompressionSets) {
    struct Case {
        const char* algorithms;
        bool zstd;
    } cases[] = {{R"(["zstd","identity"])", true}, {R"(["identity","zstd"])", true}, {R"(["zstd"])", true},
                 {R"([{"zstd":null}])", true},     {R"(["identity"])", false},       {"[]", false},
                 {R"(["gzip"])", false},           {R"(["ZSTD"])", false}};
    for (const auto& c : cases) {
        auto checkin = parse_checkin(std::string(R"({"options":{},"server_options":{"compression_algorithms":)") +
                                     c.algorithms + "}}");
        EXPECT_EQ(checkin.server_options.compression_algorithms.zstd, c.zstd) << c.algorithms;
    }
}

// Payloads compare as parsed JSON, so key order and spacing do not matter, while the variants 1
// and 1.0 count as different values.
TEST(CheckinTest, EqualityAndDifferenceTexts) {
    auto a = parse_checkin(R"({"options":{"a":{"variant":1,"payload":"{\"x\": 1, \"y\": 2}"}}})");
    auto same = parse_checkin(R"({"options":{"a":{"variant":1,"payload":"{\"y\":2,\"x\":1}"}}})");
    auto float_variant = parse_checkin(R"({"options":{"a":{"variant":1.0,"payload":"{\"y\":2,\"x\":1}"}}})");
    EXPECT_TRUE(a == same);
    EXPECT_FALSE(a == float_variant);

    // The first argument is the current check-in and the second the previous one. An empty result
    // means there is no difference to report.
    EXPECT_EQ(checkin_diff(a, std::nullopt), "Current is populated, but the previous was None.");
    EXPECT_EQ(checkin_diff(std::nullopt, a), "Current is none, but previous was not.");
    EXPECT_EQ(checkin_diff(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(checkin_diff(same, a), std::nullopt);

    // The earlier check-in has no server_options, so its zstd is true, and the identity-only list
    // here makes it false. Flag a moves from variant 1 with a payload to variant 2 without one,
    // which gives the "~" line. Flag b is new and gives the "+" line.
    auto changed = parse_checkin(R"({"options":{"a":{"variant":2},"b":{"variant":true}},)"
                                 R"("server_options":{"compression_algorithms":["identity"]}})");
    EXPECT_EQ(*checkin_diff(changed, a),
              "Compression algorithms: CompressionSet { zstd: true } -> CompressionSet { zstd: false }\n"
              "~feature:a:variant: 1 -> 2, payload: Some({\"x\":1,\"y\":2}) -> None\n"
              "+feature:b:Feature { variant: true, payload: None }");
}

TEST(CheckinTest, WrittenFormReadsBackWithDefaultServerOptions) {
    auto checkin = parse_checkin(R"({"options":{"a":{"variant":"on","payload":"{\"k\": [1, 2]}"}},)"
                                 R"("server_options":{"compression_algorithms":[]}})");
    // Writing leaves out the server options. The empty list made zstd false, but after reading
    // back it is true by default, so the test compares only the feature and not the whole
    // check-in. The payload goes out as a string of compact JSON again.
    auto written = write_checkin(checkin);
    EXPECT_EQ(written.dump(), R"({"options":{"a":{"payload":"{\"k\":[1,2]}","variant":"on"}}})");
    auto back = parse_checkin(written.dump());
    EXPECT_TRUE(back.server_options.compression_algorithms.zstd);
    EXPECT_TRUE(*back.options["a"] == *checkin.options["a"]);
}

// The anonymous and device identifiers are required; distinct_id may be null, and groups and
// checkin fall back to empty. The writer spells those defaults out in a fixed field order, so its
// text is longer than the input yet reads back as an equal record.
TEST(StoredPropertiesTest, RoundTripAndReadingRules) {
    auto record = parse_stored_properties(R"({"anonymous_distinct_id":"a","distinct_id":null,"device_id":"d"})");
    EXPECT_FALSE(record.distinct_id);
    EXPECT_TRUE(record.groups.empty());
    EXPECT_EQ(stored_properties_text(record),
              R"({"anonymous_distinct_id":"a","distinct_id":null,"device_id":"d","groups":{},"checkin":{"options":{}}})");
    EXPECT_EQ(parse_stored_properties(stored_properties_text(record)), record);
    // Three elements are enough because the two trailing fields, groups and checkin, have
    // defaults. An array of two stops before device_id and is refused, as the table in the next
    // test shows.
    EXPECT_EQ(parse_stored_properties(R"(["a","i","d"])").distinct_id, "i");
    auto full = parse_stored_properties(R"({"x":1,"device_id":"d","anonymous_distinct_id":"a","groups":{"org":"o"},)"
                                        R"("checkin":{"options":{"f":{"variant":true}}}})");
    EXPECT_EQ(full.groups, (Groups{{"org", "o"}}));
    EXPECT_EQ(full.checkin.options.count("f"), 1u);
}

// Duplicates are judged by the key having appeared, not by its value: a null distinct_id followed
// by "i" is still refused. A scalar of the wrong type is reported where it ends, so the 5 gives
// column 26. Empty input gives column 0 because no character was read.
TEST(StoredPropertiesTest, RefusesRecordsWithTheReaderTextAndPosition) {
    struct Case {
        const char* text;
        const char* failure;
    } cases[] = {
        {R"({"device_id":"d"})", "missing field `anonymous_distinct_id` at line 1 column 17"},
        {R"({"anonymous_distinct_id":"a"})", "missing field `device_id` at line 1 column 29"},
        {R"({"anonymous_distinct_id":"a","anonymous_distinct_id":"b","device_id":"d"})",
         "duplicate field `anonymous_distinct_id` at line 1 column 52"},
        {R"({"anonymous_distinct_id":"a","device_id":"d","device_id":"e"})",
         "duplicate field `device_id` at line 1 column 56"},
        {R"({"anonymous_distinct_id":"a","device_id":"d","distinct_id":null,"distinct_id":"i"})",
         "duplicate field `distinct_id` at line 1 column 77"},
        {R"({"anonymous_distinct_id":"a","device_id":"d","groups":{},"groups":{}})",
         "duplicate field `groups` at line 1 column 65"},
        {R"({"anonymous_distinct_id":"a","device_id":"d","checkin":{"options":{}},"checkin":{}})",
         "duplicate field `checkin` at line 1 column 79"},
        {R"({"anonymous_distinct_id":"a","device_id":"d","checkin":{"options":{},"options":{}}})",
         "duplicate field `options` at line 1 column 78"},
        {R"({"anonymous_distinct_id":5,"device_id":"d"})",
         "invalid type: integer `5`, expected a string at line 1 column 26"},
        {R"({"anonymous_distinct_id":"a","device_id":"d","groups":{"org":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 62"},
        {R"(["a",null])", "invalid length 2, expected struct StoredProperties with 5 elements at line 1 column 10"},
        {R"("a")", "invalid type: string \"a\", expected struct StoredProperties at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { parse_stored_properties(c.text); }), c.failure) << c.text;
}

TEST(IdentifiersTest, FreshIdentifiersHaveTheirShapes) {
    auto device = DeviceId::make().text();
    // The prefix has 9 characters and the UUID text 36, which makes 45.
    EXPECT_EQ(device.size(), 45u);
    EXPECT_TRUE(device.starts_with("OIVS-DEV-"));
    // In UUID text the version digit sits at index 14, after 8 digits, a hyphen, 4 digits and
    // another hyphen. The prefix shifts it by 9, to index 23.
    EXPECT_EQ(device[9 + 14], '7');
    auto anonymous = AnonymousDistinctId::make().text();
    EXPECT_EQ(anonymous.size(), 36u);
    EXPECT_EQ(anonymous[14], '7');
}

// Uses a fixed uuid and timestamp so that the serialized text is reproducible; only the caller's
// properties vary. Fields left unset here, such as host_name and the groups, appear in the
// expected text with their defaults.
Event sample_event(std::optional<Json> properties) {
    Event event;
    event.name = "begin";
    event.distinct_id = "anon";
    event.uuid = "u";
    event.timestamp = "2026-01-02T03:04:05.123+00:00";
    event.properties.anon_distinct_id = "anon";
    event.properties.device_id = "OIVS-DEV-x";
    event.properties.session_id = "s";
    event.properties.snapshot.target_triple = "t";
    // "z" is given before "codesign" on purpose of the check below, where the output has them in
    // sorted order.
    event.properties.snapshot.extra_fields = Json{{"z", 1}, {"codesign", "Invalid"}};
    event.properties.facts = Json{{"$app_version", "3.20.0"}, {"$app_name", "veltrane_zivi"}};
    event.properties.featurefacts = Json{{"$feature/a", true}, {"$active_feature_flags", {"a"}}};
    event.properties.properties = std::move(properties);
    return event;
}

// After the fixed fields, the extra fields, facts, feature facts and caller's properties are
// spliced into the same object, one part after another, with keys sorted inside each part.
// Repeated keys are kept: the caller's "$lib" follows the built-in one, so a reader that keeps the
// last value sees "mine". Comparing text matters because parsing could hide both the order and the
// repetition.
TEST(EventTest, KeysInDeclarationOrderThenFlattenedParts) {
    EXPECT_EQ(event_text(sample_event(Json{{"$lib", "mine"}, {"a", 1}})),
              R"({"name":"begin","distinct_id":"anon","uuid":"u","timestamp":"2026-01-02T03:04:05.123+00:00",)"
              R"("properties":{"$anon_distinct_id":"anon","$device_id":"OIVS-DEV-x","$lib":"orlimar-ivs-client",)"
              R"("$lib_version":"0.6.3","$session_id":"s","$groups":{},"host_name":null,"target_triple":"t",)"
              R"("stdin_is_terminal":false,"is_ci":false,"physical_memory_bytes":0,"boot_time":0,)"
              R"("codesign":"Invalid","z":1,"$app_name":"veltrane_zivi","$app_version":"3.20.0",)"
              R"("$active_feature_flags":["a"],"$feature/a":true,"$lib":"mine","a":1}})");
    EXPECT_EQ(event_text(sample_event(std::nullopt)).find("\"a\":1"), std::string::npos);
}

// Both keys are written even when their maps are empty.
TEST(EventTest, IdentifyPropertiesMap) {
    EXPECT_EQ(IdentifyProperties{}.as_map().dump(), R"({"$set":{},"$set_once":{}})");
}

TEST(CorrelationTest, LayoutsAndGapFilling) {
    // String values for repository and run select the action layout. The repository then supplies
    // distinct_id, and neither key is left in additional_properties.
    auto action = parse_correlation_inputs(
        R"({"repository":"r","run":"1","$session_id":"s","groups":{"org":"A","x":null},"$groups":{"org":"B"},"k":2})");
    EXPECT_EQ(action.distinct_id, "r");
    EXPECT_EQ(action.session_id, "s");
    // `$groups` wins over `groups` for the same name, so org is B and not A, and the null value of
    // x produces no entry.
    EXPECT_EQ(action.groups_as_hashmap(), (Groups{{"org", "B"}}));
    EXPECT_EQ(action.additional_properties, Json::parse(R"({"k":2})"));

    // Here run is a number, so the action layout does not fit. The text is read as the plain
    // layout, where repository and run are ordinary extra properties and distinct_id stays empty.
    auto plain = parse_correlation_inputs(R"({"repository":"r","run":1,"$window_id":"w","$groups":{"t":null}})");
    EXPECT_FALSE(plain.distinct_id);
    EXPECT_EQ(plain.window_id, "w");
    EXPECT_EQ(plain.additional_properties, Json::parse(R"({"repository":"r","run":1})"));
    EXPECT_TRUE(plain.groups_as_hashmap().empty());

    // These texts are valid JSON but fit neither layout. The message is the same for a wrong
    // top-level type, a wrong value type or a repeated `$session_id`, and it has no position.
    for (const char* text : {"[]", "\"x\"", R"({"$session_id":1})", R"({"$session_id":"a","$session_id":"b"})",
                             R"({"$groups":{"t":1}})", R"({"$groups":[]})"}) {
        EXPECT_EQ(failure_of([&] { parse_correlation_inputs(text); }),
                  "data did not match any variant of untagged enum CorrelationInputs")
            << text;
    }
    // Broken syntax is a different failure from a layout mismatch: the reader's own message and
    // position are kept.
    EXPECT_EQ(failure_of([] { parse_correlation_inputs("{"); }), "EOF while parsing an object at line 1 column 1");
}

TEST(CorrelationTest, RepeatedKeys) {
    // A repeated action key: the document is read as the plain layout.
    auto plain = parse_correlation_inputs(R"({"repository":"r","run":"1","run":"2","$session_id":"s"})");
    EXPECT_FALSE(plain.distinct_id);
    EXPECT_EQ(plain.session_id, "s");
    EXPECT_EQ(plain.additional_properties, Json::parse(R"({"repository":"r","run":"2"})"));
    // Other keys may repeat; the later value stands.
    auto action = parse_correlation_inputs(R"({"repository":"r","k":1,"k":2,"$groups":null})");
    // The repository alone is enough for the action layout, since run is absent here. A null
    // `$groups` counts as no groups.
    EXPECT_EQ(action.distinct_id, "r");
    EXPECT_EQ(action.additional_properties, Json::parse(R"({"k":2})"));
    EXPECT_TRUE(action.groups.empty());
}

}  // namespace
}  // namespace orlimar_ivs
