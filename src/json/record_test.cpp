// Records: required / optional / defaulted / tri-state members, unknown and
// repeated keys, the positional form, flatten and rest.
#include "json/json.hpp"
#include "json/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = vz::json;

// Checks how JSON text and nlohmann::json values become C++ structs, and the exact wording of each
// refusal. Every struct read directly has a Read specialisation whose shape lists its keys and
// member pointers; from_text and from_json pick it by type, and nested members are read through
// the specialisation of their own type. Most tests use one configuration tree rooted at
// DaemonInnerConfig, while small structs cover the positional form, repeated keys, flattening and
// leftover members. The specialisations must stand before the tests, because a template has to be
// specialised before the first use that would instantiate it.
enum class Strategy { disabled, automatic };
enum class BuilderState { enabled, disabled };

struct GarbageCollectorConfig {
    // Stays automatic when the key, or the whole garbageCollector object, is left out.
    Strategy strategy = Strategy::automatic;
};
struct AuthenticationConfig {
    // Has no default in its shape, so an authentication object without it is refused, while a
    // configuration without authentication gives an empty list.
    std::vector<std::string> additional_netrc_sources;
};
struct BuilderConfig {
    BuilderState state = BuilderState::enabled;
    // A missing key and null both give an empty optional, so 0 stays a value of its own. The
    // unsigned type is what makes -1 a refusal here.
    std::optional<std::uint64_t> memory_bytes;
    // Signed, unlike memory_bytes, so -1 is read as a number.
    std::optional<std::int64_t> cpu_count;
};
struct SentryConfig {
    // Tristate rather than optional, so that a missing endpoint and an explicit null can be told
    // apart after reading.
    json::Tristate<std::string> endpoint;
};
struct TelemetryConfig {
    // Missing and null look the same at this level; only the endpoint inside keeps them apart.
    std::optional<SentryConfig> sentry;
};
struct DaemonInnerConfig {
    GarbageCollectorConfig garbage_collector;
    AuthenticationConfig authentication;
    BuilderConfig builder;
    TelemetryConfig telemetry;
};

struct Feature {
    std::string name;
    // Takes a JSON value of any kind, but the key itself must be present.
    nlohmann::json payload;
};
struct LastWins {
    int a = 0;
};
struct Timing {
    // Read under the keys startTime and stopTime, which differ from the member names.
    std::int64_t start = 0;
    std::int64_t stop = 0;
};
struct WithFlattened {
    std::string path;
    Timing timing;
};
struct WithRest {
    bool success = false;
    // A list of key and value pairs, so order and repeated keys survive, which an nlohmann object
    // would not keep.
    json::Members rest;
};

}  // namespace

// The specialisations stand outside the unnamed namespace, since a template can only be
// specialised in a namespace that encloses it. Types in the unnamed namespace can still be named
// from here within this file.
template <>
struct vz::json::Read<Strategy> {
    // The order of the pairs is the order in which an unknown-variant error lists the names:
    // "expected `disabled` or `automatic`".
    static constexpr auto shape = json::unit_enum<Strategy>({{"disabled", Strategy::disabled}, {"automatic", Strategy::automatic}});
};
template <>
struct vz::json::Read<BuilderState> {
    static constexpr auto shape = json::unit_enum<BuilderState>({{"enabled", BuilderState::enabled}, {"disabled", BuilderState::disabled}});
};
template <>
struct vz::json::Read<GarbageCollectorConfig> {
    static constexpr auto shape = json::record<GarbageCollectorConfig>(
        "GarbageCollectorConfig", json::field("strategy", &GarbageCollectorConfig::strategy, json::defaulted));
};
template <>
struct vz::json::Read<AuthenticationConfig> {
    // Without json::defaulted, an absent key ends in "missing field `additionalNetrcSources`".
    static constexpr auto shape = json::record<AuthenticationConfig>(
        "AuthenticationConfig", json::field("additionalNetrcSources", &AuthenticationConfig::additional_netrc_sources));
};
template <>
struct vz::json::Read<BuilderConfig> {
    // Field order matters: it is the order of elements in the array form. ["disabled", 8589934592,
    // 4] fills state, memoryBytes and cpuCount in turn, so swapping two fields changes what such
    // arrays mean.
    static constexpr auto shape = json::record<BuilderConfig>("BuilderConfig",
        json::field("state", &BuilderConfig::state, json::defaulted),
        json::field("memoryBytes", &BuilderConfig::memory_bytes),
        json::field("cpuCount", &BuilderConfig::cpu_count));
};
template <>
struct vz::json::Read<SentryConfig> {
    static constexpr auto shape = json::record<SentryConfig>("SentryConfig", json::field("endpoint", &SentryConfig::endpoint));
};
template <>
struct vz::json::Read<TelemetryConfig> {
    // The key may be missing from an object because the member is optional, yet it is not
    // defaulted, so the array form still needs an element for it and [] is refused.
    static constexpr auto shape = json::record<TelemetryConfig>("TelemetryConfig", json::field("sentry", &TelemetryConfig::sentry));
};
template <>
struct vz::json::Read<DaemonInnerConfig> {
    // All four fields are defaulted, which is why both {} and [] read without error.
    static constexpr auto shape = json::record<DaemonInnerConfig>("DaemonInnerConfig",
        json::field("garbageCollector", &DaemonInnerConfig::garbage_collector, json::defaulted),
        json::field("authentication", &DaemonInnerConfig::authentication, json::defaulted),
        json::field("builder", &DaemonInnerConfig::builder, json::defaulted),
        json::field("telemetry", &DaemonInnerConfig::telemetry, json::defaulted));
};
template <>
struct vz::json::Read<Feature> {
    static constexpr auto shape = json::record<Feature>("Feature",
        json::field("name", &Feature::name),
        json::field("payload", &Feature::payload));
};
template <>
struct vz::json::Read<LastWins> {
    // keep_last turns a repeated key from a refusal into an overwrite.
    static constexpr auto shape = json::record<LastWins>("LastWins", json::field("a", &LastWins::a)).keep_last();
};
// A named record instead of a Read specialisation, because flatten is handed the record itself.
constexpr auto timing_record = json::record<Timing>("Timing",
    json::field("startTime", &Timing::start), json::field("stopTime", &Timing::stop));
template <>
struct vz::json::Read<WithFlattened> {
    // The two timing keys are looked up in the same object as path, not in a nested one.
    static constexpr auto shape = json::record<WithFlattened>("WithFlattened",
        json::field("path", &WithFlattened::path),
        json::flatten(&WithFlattened::timing, timing_record));
};
template <>
struct vz::json::Read<WithRest> {
    static constexpr auto shape = json::record<WithRest>("WithRest",
        json::field("success", &WithRest::success), json::rest(&WithRest::rest));
};

namespace {

using json::test::error_of;
using json::test::TextCase;

TEST(Record, RefusalsOfTheConfigurationFile) {
    const TextCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[]", "(read without error)"},
        {"{\"authentication\": {}}", "missing field `additionalNetrcSources` at line 1 column 21"},
        {"{\"authentication\": null}", "invalid type: null, expected struct AuthenticationConfig at line 1 column 23"},
        {"{\"authentication\": {\"additionalNetrcSources\": null}}",
         "invalid type: null, expected a sequence at line 1 column 50"},
        {"{\"builder\": {\"state\": \"Enabled\"}}",
         "unknown variant `Enabled`, expected `enabled` or `disabled` at line 1 column 31"},
        {"{\"garbageCollector\": {\"strategy\": \"x\"}}",
         "unknown variant `x`, expected `disabled` or `automatic` at line 1 column 37"},
        {"{\"builder\": null}", "invalid type: null, expected struct BuilderConfig at line 1 column 16"},
        {"{\"builder\": \"x\"}", "invalid type: string \"x\", expected struct BuilderConfig at line 1 column 15"},
        {"{\"builder\": {\"memoryBytes\": -1}}", "invalid value: integer `-1`, expected u64 at line 1 column 30"},
        {"{\"builder\": {\"memoryBytes\": 1.0}}", "invalid type: floating point `1.0`, expected u64 at line 1 column 31"},
        {"{\"builder\": {\"cpuCount\": 1e2}}", "invalid type: floating point `100.0`, expected i64 at line 1 column 28"},
        {"{\"builder\": {}, \"builder\": {}}", "duplicate field `builder` at line 1 column 25"},
        {"{\"builder\": {\"state\": \"enabled\", \"state\": \"enabled\"}}",
         "duplicate field `state` at line 1 column 40"},
        {"{\"builder\": {},}", "trailing comma at line 1 column 16"},
        {"{\"telemetry\": []}", "invalid length 0, expected struct TelemetryConfig with 1 element at line 1 column 16"},
        {"{\"telemetry\": [null, 1]}", "trailing characters at line 1 column 22"},
        {"{\n  \"builder\": {\n    \"state\": 5\n  }\n}", "expected value at line 3 column 14"},
        {"{\"builder\": {\"state\": {\"enabled\": 1}}}", "invalid type: integer `1`, expected unit at line 1 column 35"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct DaemonInnerConfig at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<DaemonInnerConfig>(c.input), c.error) << c.input;
}

TEST(Record, AbsentNullAndGivenStayApart) {
    using Sentry = std::optional<SentryConfig>;
    // Returns the optional by value, so the result outlives the temporary configuration it comes
    // from.
    const auto sentry = [](std::string_view text) {
        return json::from_text<DaemonInnerConfig>(text).telemetry.sentry;
    };
    EXPECT_FALSE(sentry("{}").has_value());
    EXPECT_FALSE(sentry("{\"telemetry\": {\"sentry\": null}}").has_value());
    const Sentry empty = sentry("{\"telemetry\": {\"sentry\": {}}}");
    // ASSERT ends the test here on failure; with EXPECT the next line would dereference an empty
    // optional.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->endpoint.is_absent());
    const Sentry none = sentry("{\"telemetry\": {\"sentry\": {\"endpoint\": null}}}");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->endpoint.is_null());
    const Sentry given = sentry("{\"telemetry\": {\"sentry\": {\"endpoint\": \"https://e\"}}}");
    ASSERT_TRUE(given.has_value());
    // Equality compares the presence flag as well as the text, so a null or absent endpoint could
    // not pass.
    EXPECT_EQ(given->endpoint, json::Tristate<std::string>::given("https://e"));
}

// Unknown keys at both levels carry nested arrays, an escape, an exponent and a negative zero:
// skipping a value still has to step over all of its syntax to find the next key.
TEST(Record, DefaultsUnknownKeysAndNullableNumbers) {
    const auto config = json::from_text<DaemonInnerConfig>(R"({
        "unknown": {"a": [1, {"b": null}], "c": "\u00e9"},
        "builder": {"x": 1.5e3, "state": "disabled", "memoryBytes": null, "cpuCount": -1, "y": [[]]},
        "authentication": {"additionalNetrcSources": ["/a", "/b", "/a"]},
        "z": -0.0
    })");
    EXPECT_EQ(config.builder.state, BuilderState::disabled);
    EXPECT_FALSE(config.builder.memory_bytes.has_value());
    EXPECT_EQ(config.builder.cpu_count, -1);
    EXPECT_EQ(config.garbage_collector.strategy, Strategy::automatic);
    // Order and the repeated "/a" are kept; the list is not treated as a set.
    EXPECT_EQ(config.authentication.additional_netrc_sources, (std::vector<std::string>{"/a", "/b", "/a"}));

    // The builder is given as an array and the strategy as an object with one null member, two
    // other spellings of the same data. 8589934592 is 2 to the power 33, so a reader that went
    // through 32 bits would lose it.
    const auto positional = json::from_text<DaemonInnerConfig>(
        R"({"builder": ["disabled", 8589934592, 4], "garbageCollector": {"strategy": {"disabled": null}}})");
    EXPECT_EQ(positional.builder.state, BuilderState::disabled);
    EXPECT_EQ(positional.builder.memory_bytes, 8589934592u);
    EXPECT_EQ(positional.builder.cpu_count, 4);
    EXPECT_EQ(positional.garbage_collector.strategy, Strategy::disabled);
}

// Both fields are required, so the array needs exactly two elements. Too few are reported at the
// closing bracket with the number found; a third is refused where it starts, column 10, as
// trailing characters.
TEST(Record, PositionalFormCountsElements) {
    const TextCase cases[] = {
        {"[\"n\"]", "invalid length 1, expected struct Feature with 2 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Feature with 2 elements at line 1 column 2"},
        {"[\"n\", 1, 2]", "trailing characters at line 1 column 10"},
        {"{\"payload\": 1}", "missing field `name` at line 1 column 14"},
        {"{\"name\": \"n\"}", "missing field `payload` at line 1 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Feature>(c.input), c.error) << c.input;
    const auto feature = json::from_text<Feature>(R"(["n", {"k": [1, "x"]}])");
    EXPECT_EQ(feature.name, "n");
    EXPECT_EQ(feature.payload, nlohmann::json::parse(R"({"k": [1, "x"]})"));
}

// Reading a ready-made value can word errors differently from reading text. A surplus array is
// counted whole, "invalid length 3", where text stops at the first extra element, and the number 5
// for a state is named as an integer where text says "expected value".
TEST(Record, FromAValueErrorsHaveNoPositionAndSequencesAreCounted) {
    const std::pair<nlohmann::json, std::string> cases[] = {
        {nlohmann::json::parse(R"({"builder": {"memoryBytes": -1}})"), "invalid value: integer `-1`, expected u64"},
        {nlohmann::json::parse(R"({"authentication": {}})"), "missing field `additionalNetrcSources`"},
        {nlohmann::json::parse(R"({"builder": {"state": 5}})"), "invalid type: integer `5`, expected string or map"},
        {nlohmann::json::parse(R"({"builder": {"state": {}}})"), "invalid value: map, expected map with a single key"},
        {nlohmann::json::parse(R"({"telemetry": [null, 1, 2]})"), "invalid length 3, expected 1 element in sequence"},
    };
    for (const auto& [value, error] : cases) {
        try {
            (void)json::from_json<DaemonInnerConfig>(value);
            // Without this, a value that reads without error would let the test pass.
            ADD_FAILURE() << value.dump();
        } catch (const json::JsonError& e) {
            EXPECT_EQ(e.what(), error) << value.dump();
        }
    }
}

TEST(Record, KeepLastTakesTheLaterValue) {
    // The same input would be a duplicate field error for a record without keep_last.
    EXPECT_EQ(json::from_text<LastWins>(R"({"a": 1, "a": 2})").a, 2);
}

TEST(Record, FlattenedRecordsShareTheObject) {
    const auto read = json::from_text<WithFlattened>(R"({"startTime": 1, "path": "p", "stopTime": 2, "x": 0})");
    EXPECT_EQ(read.path, "p");
    EXPECT_EQ(read.timing.start, 1);
    EXPECT_EQ(read.timing.stop, 2);
    // Both path and stopTime are missing; the outer record's own field is the one reported.
    EXPECT_EQ(error_of<WithFlattened>(R"({"startTime": 1})"), "missing field `path` at line 1 column 16");
    EXPECT_EQ(error_of<WithFlattened>(R"({"path": "p", "startTime": 1})"), "missing field `stopTime` at line 1 column 29");
    // A record with a flattened part has no array form. The refusal comes at column 0, unlike
    // those raised after a value was read.
    EXPECT_EQ(error_of<WithFlattened>("[\"p\"]"), "invalid type: sequence, expected struct WithFlattened at line 1 column 0");
}

TEST(Record, RestKeepsEveryOtherMemberInOrder) {
    const auto read = json::from_text<WithRest>(R"({"b": [1], "success": true, "a": null, "b": 2})");
    EXPECT_TRUE(read.success);
    // "b" appears twice, around "a", just as in the text, while success is left out because a
    // field has claimed it.
    const json::Members expected{{"b", nlohmann::json::parse("[1]")}, {"a", nullptr}, {"b", 2}};
    EXPECT_EQ(read.rest, expected);
}

}  // namespace
