// Internally tagged, adjacently tagged and untagged unions.
#include "json/json.hpp"
#include "json/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace json = vz::json;

// A log line: {"action": "start", ...}.
struct Msg {
    // The key msg is independent of the tag text "msg" that selects this type.
    std::string msg;
};
struct Start {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    // Elements may be of mixed kinds, as in [1, "a"]; an absent key leaves the optional empty,
    // which differs from an empty list.
    std::optional<std::vector<nlohmann::json>> fields;
    std::string text;
};
struct Stop {
    std::uint64_t id = 0;
};
struct ResultMsg {
    std::uint64_t type = 0;
    // An object with the members left once type, and before it the union's tag, have been taken
    // out.
    nlohmann::json rest;
};
using LogMessage = std::variant<ResultMsg, Start, Stop, Msg>;

// An untagged union: a path text starting with "/nix/store/", or {"drvPath": ...}.
struct Opaque {
    // Holds the whole text, prefix included.
    std::string path;
};
struct Built {
    std::string drv_path;
};
using DerivedPath = std::variant<Opaque, Built>;
struct Holder {
    // Wraps the union in a record to show where an error without a position gets one.
    DerivedPath path;
};

// The JSON names are capitalised, "Built" and "Substituted", and are set in the Read
// specialisation.
enum class Status { built, substituted };
using BuildStatus = std::variant<Status, std::string>;

// An adjacently tagged union: {"mechanism": "gcp", "parameters": {...}}.
struct Aws {};
struct Gcp {
    std::string trn;
};
using Mechanism = std::variant<Aws, Gcp>;

// Reads a string and accepts it by its prefix, returning the text unchanged. It serves both as the
// reader of Opaque and as the reader of Built's drvPath field, so a change here affects both
// alternatives of DerivedPath. A value that is not a string fails in read_string before the prefix
// is looked at.
std::string store_path(json::Reader& in) {
    std::string path = in.read_string();
    if (!path.starts_with("/nix/store/")) throw json::JsonError::custom("not a store path");
    return path;
}

}  // namespace

template <>
struct vz::json::Read<Msg> {
    static constexpr auto shape = json::record<Msg>("Msg", json::field("msg", &Msg::msg));
};
template <>
struct vz::json::Read<Start> {
    // fields is the optional one; a start line without id, parent or text is refused.
    static constexpr auto shape = json::record<Start>("Start",
        json::field("id", &Start::id), json::field("parent", &Start::parent),
        json::field("fields", &Start::fields), json::field("text", &Start::text));
};
template <>
struct vz::json::Read<Stop> {
    static constexpr auto shape = json::record<Stop>("Stop", json::field("id", &Stop::id));
};
template <>
struct vz::json::Read<ResultMsg> {
    // A hand-written read in place of a shape: it takes the content in as one JSON value, pulls
    // out type and keeps the remainder as an object.
    static ResultMsg read(json::Reader& in) {
        // Repeated keys inside the content collapse to the last one here, so {"a": 1, "a": 2}
        // becomes {"a": 2}.
        nlohmann::json rest = in.read_json();
        // The union refuses scalars before choosing a variant, so content that is not an object
        // comes from the array form; hence the error names a sequence.
        if (!rest.is_object()) throw json::JsonError::invalid_type(json::Unexpected::sequence(), "struct ResultMsg");
        const auto type = rest.find("type");
        if (type == rest.end()) throw json::JsonError::missing_field("type");
        // Must come before the erase, which invalidates the iterator type. The conversion works on
        // a value, so a wrong type is reported without a position.
        ResultMsg out{json::from_json<std::uint64_t>(*type), {}};
        rest.erase(type);
        out.rest = std::move(rest);
        return out;
    }
};
template <>
struct vz::json::Read<LogMessage> {
    // The order here is the order in which an unknown tag's error lists the names. Each entry ties
    // a tag text to the type whose Read gets the content.
    static constexpr auto shape = json::internally_tagged<LogMessage>("LogMessage", "action",
        json::alternative<LogMessage, ResultMsg>("result"), json::alternative<LogMessage, Start>("start"),
        json::alternative<LogMessage, Stop>("stop"), json::alternative<LogMessage, Msg>("msg"));
};

template <>
struct vz::json::Read<Opaque> {
    static Opaque read(json::Reader& in) { return {store_path(in)}; }
};
template <>
struct vz::json::Read<Built> {
    // The third argument makes store_path read this member instead of the plain string reader, so
    // a drvPath without the prefix fails the whole alternative.
    static constexpr auto shape = json::record<Built>("DerivedPathBuilt", json::field("drvPath", &Built::drv_path, store_path));
};
template <>
struct vz::json::Read<DerivedPath> {
    // No names are given, since untagged alternatives are tried by content and not by tag. Opaque
    // takes a string and Built a record, so a store path text is settled by the first attempt.
    static constexpr auto shape = json::untagged<DerivedPath>("DerivedPath",
        json::alternative<DerivedPath, Opaque>(), json::alternative<DerivedPath, Built>());
};
template <>
struct vz::json::Read<Holder> {
    static constexpr auto shape = json::record<Holder>("Holder", json::field("path", &Holder::path));
};
template <>
struct vz::json::Read<Status> {
    static constexpr auto shape = json::unit_enum<Status>({{"Built", Status::built}, {"Substituted", Status::substituted}});
};
template <>
struct vz::json::Read<BuildStatus> {
    // Status has to come first: a string alternative accepts every string, so in the other order
    // "Substituted" would be read as plain text.
    static constexpr auto shape = json::untagged<BuildStatus>("BuildStatus",
        json::alternative<BuildStatus, Status>(), json::alternative<BuildStatus, std::string>());
};

template <>
struct vz::json::Read<Aws> {
    // No fields, so an object with unknown keys is accepted and its members skipped, while an
    // array with an element is refused.
    static constexpr auto shape = json::struct_variant<Aws>("AuthState::Aws");
};
template <>
struct vz::json::Read<Gcp> {
    // struct_variant shows up in the wording of errors, "struct variant AuthState::Gcp", where a
    // record says "struct".
    static constexpr auto shape = json::struct_variant<Gcp>("AuthState::Gcp", json::field("trn", &Gcp::trn));
};
template <>
struct vz::json::Read<Mechanism> {
    static constexpr auto shape = json::adjacently_tagged<Mechanism>("NetrcTokenAddRequest", "mechanism", "parameters",
        json::alternative<Mechanism, Aws>("aws"), json::alternative<Mechanism, Gcp>("gcp"));
};

namespace {

using json::test::error_of;
using json::test::TextCase;

// With the tag last, the other members must be held back until the variant is known, which is what
// the captured content is for. The stray "type": 3 is an unknown key to Start and is skipped.
TEST(InternallyTagged, ReadsTheVariantWhereverTheTagStands) {
    const auto start = json::from_text<LogMessage>(R"({"id": 1, "parent": 0, "text": "x", "type": 3, "action": "start"})");
    ASSERT_TRUE(std::holds_alternative<Start>(start));
    EXPECT_EQ(std::get<Start>(start).id, 1u);
    EXPECT_FALSE(std::get<Start>(start).fields.has_value());
    const auto with_fields = json::from_text<LogMessage>(R"({"action":"start","id":1,"parent":0,"text":"x","fields":[1,"a"]})");
    EXPECT_EQ(std::get<Start>(with_fields).fields->size(), 2u);
    EXPECT_EQ(std::get<Stop>(json::from_text<LogMessage>("{\"action\": \"stop\", \"id\": 7}  \r")).id, 7u);
    // In the array form the first element is the tag and the rest is read by position: 8 becomes
    // the first field of Stop, its id.
    EXPECT_EQ(std::get<Stop>(json::from_text<LogMessage>(R"(["stop", 8])")).id, 8u);

    const auto result = json::from_text<LogMessage>(
        R"({"action": "result", "type": 101, "fields": [1], "id": 5, "payload": {"a": 1, "a": 2}})");
    ASSERT_TRUE(std::holds_alternative<ResultMsg>(result));
    EXPECT_EQ(std::get<ResultMsg>(result).type, 101u);
    // Neither action nor type is left in rest, and the doubled "a" has kept its last value.
    EXPECT_EQ(std::get<ResultMsg>(result).rest,
              nlohmann::json::parse(R"({"fields": [1], "id": 5, "payload": {"a": 2}})"));
}

// Errors found while scanning the text for the tag have a position; those raised by the variant do
// not. Two cases use 200 open brackets. As the whole input, they fail at column 1, because a
// sequence cannot be a tag. After the 20 characters of {"action":"msg","x": they must be skipped,
// and column 147 is the 127th bracket; with the outer object that makes 128 levels, where the
// limit is hit.
TEST(InternallyTagged, Refusals) {
    const TextCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {R"({"action":"Start"})", "unknown variant `Start`, expected one of `result`, `start`, `stop`, `msg` at line 1 column 17"},
        {R"({"action":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        {R"({"id":1})", "missing field `action` at line 1 column 8"},
        {R"({"action":"stop","action":"stop","id":1})", "duplicate field `action` at line 1 column 25"},
        {"5", "invalid type: integer `5`, expected internally tagged enum LogMessage at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected internally tagged enum LogMessage at line 1 column 3"},
        {"null", "invalid type: null, expected internally tagged enum LogMessage at line 1 column 4"},
        {"[]", "missing field `action` at line 1 column 2"},
        {R"({"action":"stop","id":1} {})", "trailing characters at line 1 column 26"},
        {R"({"action":"stop","id":1,})", "trailing comma at line 1 column 25"},
        // The variant is read from buffered content: no position.
        {R"({"action":"start","id":1,"text":"x"})", "missing field `parent`"},
        {R"({"action":"start","id":1,"id":2,"parent":0,"text":"x"})", "duplicate field `id`"},
        {R"({"action":"stop","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"action":"stop","id":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"action":"msg","msg":3})", "invalid type: integer `3`, expected a string"},
        {R"({"action":"result"})", "missing field `type`"},
        {R"({"action":"result","type":"x"})", "invalid type: string \"x\", expected u64"},
        {R"(["stop", 1, 2])", "invalid length 2, expected 1 element in sequence"},
        {std::string(200, '['), "invalid type: sequence, expected variant identifier at line 1 column 1"},
        {R"({"action":"msg","x":)" + std::string(200, '['), "recursion limit exceeded at line 1 column 147"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<LogMessage>(c.input), c.error) << c.input;
}

TEST(Untagged, FirstMatchingAlternativeWins) {
    EXPECT_TRUE(std::holds_alternative<Opaque>(json::from_text<DerivedPath>("\"/nix/store/a\"")));
    // The unknown key outputs is skipped and does not stop Built from matching.
    const auto built = json::from_text<DerivedPath>(R"({"drvPath": "/nix/store/b.drv", "outputs": ["out"]})");
    ASSERT_TRUE(std::holds_alternative<Built>(built));
    EXPECT_EQ(std::get<Built>(built).drv_path, "/nix/store/b.drv");

    EXPECT_EQ(std::get<Status>(json::from_text<BuildStatus>("\"Substituted\"")), Status::substituted);
    EXPECT_EQ(std::get<Status>(json::from_text<BuildStatus>(R"({"Built": null})")), Status::built);
    // Not a name of Status, so the first attempt throws, the union swallows that error and the
    // string alternative takes the text.
    EXPECT_EQ(std::get<std::string>(json::from_text<BuildStatus>("\"Weird\"")), "Weird");
}

// The reasons why single alternatives failed are dropped; the union reports one message of its
// own. Broken syntax such as "[1, " is different: the value is captured before the first attempt,
// outside the try block, so that error comes through with its position.
TEST(Untagged, NoMatchIsReportedByTheUnionsName) {
    const TextCase cases[] = {
        {"\"relative\"", "data did not match any variant of untagged enum DerivedPath"},
        {R"({"drvPath": "x"})", "data did not match any variant of untagged enum DerivedPath"},
        {"[1, ", "EOF while parsing a value at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<DerivedPath>(c.input), c.error) << c.input;
    // Inside a record read from text, the record's end gives the position.
    EXPECT_EQ(error_of<Holder>(R"({"path": 5})"), "data did not match any variant of untagged enum DerivedPath at line 1 column 11");
    // The last two inputs come close to a Status: one gives "Built" a value other than null, the
    // other has a second key. Neither is a string, so both alternatives fail.
    for (const char* input : {"3", "null", "[]", R"({"Built": 1})", R"({"Built": null, "x": null})"})
        EXPECT_EQ(error_of<BuildStatus>(input), "data did not match any variant of untagged enum BuildStatus") << input;
}

// The inputs take different paths. With the tag first, the content is read straight from the text;
// with the content first, it is captured and read once the object has ended. The third writes the
// tag as an object with a null member, the fourth uses the array form.
TEST(AdjacentlyTagged, TagAndContentInEitherOrder) {
    const char* inputs[] = {
        R"({"mechanism": "gcp", "parameters": {"trn": "t"}})",
        R"({"parameters": {"trn": "t", "x": 1}, "other": [1], "mechanism": "gcp"})",
        R"({"mechanism": {"gcp": null}, "parameters": {"trn": "t"}})",
        R"(["gcp", {"trn": "t"}])",
    };
    for (const char* input : inputs) {
        const auto read = json::from_text<Mechanism>(input);
        // The message prints the input, as the loop would otherwise not show which spelling
        // failed; stopping here also keeps std::get from throwing on the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<Gcp>(read)) << input;
        EXPECT_EQ(std::get<Gcp>(read).trn, "t");
    }
    // Aws ignores what parameters holds, but the key itself is still required, as the refusals
    // below show.
    EXPECT_TRUE(std::holds_alternative<Aws>(json::from_text<Mechanism>(R"({"mechanism": "aws", "parameters": {"a": 1}})")));
}

// The first two cases hold the same data in different order and differ in position. Read directly,
// the missing trn is reported at the inner closing brace, column 34. Read from captured content,
// the error has no position of its own and gets that of the outer object's end, column 35.
TEST(AdjacentlyTagged, Refusals) {
    const TextCase cases[] = {
        {R"({"mechanism":"gcp","parameters":{}})", "missing field `trn` at line 1 column 34"},
        {R"({"parameters":{},"mechanism":"gcp"})", "missing field `trn` at line 1 column 35"},
        {R"({"mechanism":"gcp"})", "missing field `parameters` at line 1 column 19"},
        {R"({"mechanism":"aws"})", "missing field `parameters` at line 1 column 19"},
        {R"({"parameters":{}})", "missing field `mechanism` at line 1 column 17"},
        {R"({"mechanism":"x","parameters":{}})", "unknown variant `x`, expected `aws` or `gcp` at line 1 column 16"},
        {R"({"mechanism":"aws","mechanism":"aws","parameters":{}})", "duplicate field `mechanism` at line 1 column 30"},
        {R"({"mechanism":"gcp","parameters":null})", "invalid type: null, expected struct variant AuthState::Gcp at line 1 column 36"},
        {R"({"mechanism":"aws","parameters":[1]})", "trailing characters at line 1 column 34"},
        {R"(["gcp", []])", "invalid length 0, expected struct variant AuthState::Gcp with 1 element at line 1 column 10"},
        {R"(["gcp"])", "invalid length 1, expected adjacently tagged enum NetrcTokenAddRequest at line 1 column 7"},
        {"7", "invalid type: integer `7`, expected adjacently tagged enum NetrcTokenAddRequest at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Mechanism>(c.input), c.error) << c.input;
}

}  // namespace
