/*
 * Feeds single JSON log lines to the reader and checks either the record that comes out or the
 * refusal it gives. Small helpers turn a refusal into text, so most tests compare plain strings.
 * One test puts the same members in two orders and runs two readers over them, expecting the same
 * outcome each way. The last one reads a recorded build log from the directory that
 * VZ_NIX_PROTO_TESTDATA names at compile time.
 */
#include "nix_proto/json_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vz::nix_proto::json_log {
namespace {

// Base names without a directory, since the store path parser refuses a text that starts with
// /nix/store/.
constexpr const char* kOut = "1b8m03r63zqhnjf7l5wnldhh7c134ap5-hello-2.12";
constexpr const char* kDrv = "0mdqa9w1p6cmli6976v4wi0sw9r4p5pr-hello-2.12.drv";
constexpr const char* kSha = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

LogMessage read_line(const std::string& line) { return json::from_text<LogMessage>(line); }

// Gives the refusal's message, or "accepted" when the line reads. Only JsonError is caught, so an
// exception of another type fails the test instead of passing for a refusal.
std::string refusal(const std::string& line) {
    try {
        read_line(line);
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "accepted";
}

// Adds the braces of both the payload and the line, so callers pass bare members joined by commas.
// The type 110 is what makes the reader take the payload as a build result.
std::string build_line(const std::string& payload_members) {
    return R"({"action":"result","id":1,"type":110,"payload":{)" + payload_members + "}}";
}

// The result refers into `m`, so the message must be a named variable that outlives it. A line
// that read as something else makes std::get throw, which fails the test.
const BuildResult& build_result_of(const LogMessage& m) {
    return std::get<BuildResultMsg>(std::get<ResultMsg>(m.value).value).payload;
}

TEST(LogMessage, Refusals) {
    // Enough members for a build result that reads, so that what a case appends to them is the
    // sole cause of its refusal.
    const std::string ok_build = std::string(R"("path":")") + kOut + R"(","success":true,"status":"Built")";
    struct Case {
        std::string line;
        std::string message;
    };
    // Some inner errors keep their text and others do not. A bad `path` is reported as no variant
    // of DerivedPath matching, while the output name `.out`, refused for its leading dot, comes
    // through with the store path name's own message.
    const Case cases[] = {
        {R"({"action":"start","id":1,"text":""})", "missing field `parent`"},
        {R"({"action":"result","id":1,"fields":[]})", "missing field `type`"},
        {R"({"action":"result","type":101,"id":1})", "missing field `fields`"},
        {R"({"id":1})", "missing field `action`"},
        {R"({"action":"stop","action":"stop","id":1})", "duplicate field `action`"},
        {R"({"action":"stop","id":1,"id":2})", "duplicate field `id`"},
        {R"({"action":"Stop","id":1})", "unknown variant `Stop`, expected one of `result`, `start`, `stop`, `msg`"},
        {R"({"action":"stop","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"action":"stop","id":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {build_line(std::string(R"("path":")") + kOut + R"(","success":true,"status":3)"),
         "data did not match any variant of untagged enum BuildStatus"},
        {build_line(R"("path":"not-a-path","success":true,"status":"Built")"),
         "data did not match any variant of untagged enum DerivedPath"},
        {build_line(ok_build + R"(,"builtOutputs":{".out":{"outPath":")" + kOut + R"(","signatures":[]}})"),
         "store path name contains forbidden character"},
        {build_line(std::string(R"("success":true,"status":"Built")")), "missing field `path`"},
        {R"({"action":"result","type":109,"payload":{"storePath":"x","got":"1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s","wanted":")" +
             std::string(kSha) + R"("}})",
         "Malformed hash: not in an SRI format of algo-base64"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.line), c.message) << c.line;
}

TEST(LogMessage, TextLevelRefusals) {
    EXPECT_EQ(refusal(R"({"action":"msg","msg":"a"} {})"), "trailing characters");
    // For these lines only the refusal matters, so the wording of the message is left open.
    EXPECT_NE(refusal(""), "accepted");
    EXPECT_NE(refusal("   "), "accepted");
    EXPECT_NE(refusal("5"), "accepted");
    // Whitespace after the object is allowed, including a carriage return, so a line cut at the
    // "\n" of a "\r\n" ending still reads.
    EXPECT_EQ(std::get<Msg>(read_line("{\"action\":\"msg\",\"msg\":\"a\"}  \r").value).msg, "a");
}

// A start line without `fields` and one where it is null both give an empty optional. The `type`
// member has no place in Start and does not get in the way.
TEST(LogMessage, StartFieldsAbsentOrNull) {
    for (const char* line : {R"({"action":"start","id":1,"parent":0,"text":"t","type":105})",
                             R"({"action":"start","id":1,"parent":0,"text":"t","fields":null})"}) {
        // Taken by value because the message is a temporary that is gone after this statement; a
        // reference into it would dangle.
        Start start = std::get<Start>(read_line(line).value);
        EXPECT_EQ(start.id, 1U);
        EXPECT_FALSE(start.fields.has_value());
    }
}

TEST(LogMessage, UnknownResultKeepsTypeAndFields) {
    auto m = read_line(R"({"action":"result","type":101,"id":7,"fields":["x",1]})");
    // Two variants are unwrapped here: the outer one is chosen by `action`, the inner one by
    // `type`.
    const auto& unknown = std::get<UnknownResult>(std::get<ResultMsg>(m.value).value);
    EXPECT_EQ(unknown.type, 101U);
    EXPECT_EQ(unknown.payload.fields, (std::vector<nlohmann::json>{"x", 1}));
    EXPECT_FALSE(unknown.payload.payload.has_value());
}

// This line has no `id` and puts `type` before `action`, so a mismatch must read without the one
// and in either order of the other two.
TEST(LogMessage, HashMismatch) {
    auto m = read_line(R"({"type":109,"action":"result","payload":{"storePath":"/nix/store/x","got":")" +
                       std::string(kSha) + R"(","wanted":")" + kSha + R"("}})");
    const auto& mismatch = std::get<HashMismatchMsg>(std::get<ResultMsg>(m.value).value).payload;
    EXPECT_EQ(mismatch.store_path, "/nix/store/x");
    EXPECT_EQ(mismatch.got.as_sri(), kSha);
}

// An object with `drvPath` gives DerivedPathBuilt, where a plain string gives DerivedPathOpaque. A
// status outside the named ones is kept as its text and does not refuse the line.
TEST(LogMessage, BuildResult) {
    auto m = read_line(build_line(std::string(R"("path":{"drvPath":")") + kDrv +
                                  R"(","outputs":["out"]},"success":false,"status":"SomethingNew",)"
                                  R"("startTime":1700000000,"stopTime":1700000005,"provenance":{"a":1},)"
                                  R"("builtOutputs":{"out":{"outPath":")" + kOut + R"(","signatures":["s"]}})"));
    const BuildResult& r = build_result_of(m);
    EXPECT_EQ(std::get<DerivedPathBuilt>(r.path).drv_path.base_name(), kDrv);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(std::get<std::string>(r.status), "SomethingNew");
    ASSERT_TRUE(r.timing.has_value());
    EXPECT_EQ(r.timing->stop_time, 1700000005);
    ASSERT_TRUE(r.built_outputs.has_value());
    // The map's keys are validated names, so the key to look up has to go through create as well.
    EXPECT_EQ(r.built_outputs->at(DerivationOutputName::create("out")).path.base_name(), kOut);
    EXPECT_EQ(*r.provenance, nlohmann::json({{"a", 1}}));
}

// Unusable times drop the timing as a whole but keep the rest of the result. The cases are a
// missing stop, a fraction, a string, and 999999999999999 seconds, which lies some 31 million
// years ahead and so past the year 9999.
TEST(LogMessage, TimingAbsentUnlessBothValid) {
    // The status is given here as an object with one null member, which must read the same as the
    // plain string "Built".
    const std::string base = std::string(R"("path":")") + kOut + R"(","status":{"Built":null},"success":true)";
    for (const char* timing : {R"(,"startTime":1)", R"(,"startTime":1.5,"stopTime":2)",
                               R"(,"startTime":"1","stopTime":2)", R"(,"startTime":1,"stopTime":999999999999999)"}) {
        auto m = read_line(build_line(base + timing));
        const BuildResult& r = build_result_of(m);
        EXPECT_FALSE(r.timing.has_value()) << timing;
        EXPECT_EQ(std::get<NamedBuildStatus>(r.status), NamedBuildStatus::Built);
        EXPECT_TRUE(std::holds_alternative<DerivedPathOpaque>(r.path));
        EXPECT_FALSE(r.built_outputs.has_value());
    }
}

// Lines whose tag comes first are read in one pass, others from buffered
// content: each line reads to the same record, or is refused alike, whichever
// way its members are ordered.
TEST(LogMessage, TagFirstOrLastReadsAlike) {
    const std::string build = std::string(R"("payload":{"path":{"drvPath":")") + kDrv +
                              R"(","outputs":["out"]},"success":true,"status":"Built","startTime":1,"stopTime":2,)"
                              R"("builtOutputs":{"out":{"outPath":")" + kOut + R"(","signatures":[]}}})";
    const std::string mismatch = std::string(R"("payload":{"storePath":"/nix/store/x","got":")") + kSha +
                                 R"(","wanted":")" + kSha + R"("})";
    // Members are listed without the tag, which the loop adds. Refused lines matter as much as
    // accepted ones. Among the edge cases are 18446744073709551615, the largest u64; 1e400, too
    // large for a double; a lone 0xff byte, which is not UTF-8; broken escapes; and repeated `id`,
    // `type`, `payload` and `action` members.
    const struct {
        std::string action;
        std::string members;
    } cases[] = {
        {"start", R"("id":1,"level":4,"parent":0,"text":"building","type":105,"fields":["/nix/store/x","",1,1.5])"},
        {"start", R"("fields":null,"id":1,"parent":2,"text":"t\u00e9\n","extra":{"a":[{},[],null,true,-1e3]})"},
        {"start", R"("id":1,"text":"")"},
        {"start", R"("id":1,"id":1,"parent":0,"text":"")"},
        {"start", R"("id":1,"parent":0,"text":"","fields":"x")"},
        {"stop", R"("id":18446744073709551615)"},
        {"stop", R"("id":1,"unused":1e400)"},
        {"stop", std::string(R"("id":1,"unused":")") + "\xff\""},
        {"stop", R"("id":1,"action":"stop")"},
        {"msg", R"("level":3,"msg":"caf\u00e9 \"quoted\" \ud83d\ude00")"},
        {"msg", R"("level":3,"msg":"\u12G4")"},
        {"msg", R"("level":3)"},
        {"result", R"("fields":["gcc -c x.c",1],"id":7,"type":101)"},
        {"result", R"("fields":[],"id":7,"payload":{"a":1},"type":101)"},
        {"result", R"("fields":[],"id":7,"payload":null,"type":101)"},
        {"result", R"("id":7,"type":101)"},
        {"result", R"("fields":[],"id":7)"},
        {"result", R"("fields":[],"type":"x","type":101)"},
        {"result", R"("fields":[],"type":101,"type":1.0)"},
        {"result", R"("fields":"not a list","id":7,)" + build + R"(,"type":110)"},
        {"result", R"("id":7,"type":110,)" + build},
        {"result", R"("id":7,"payload":null,)" + build + R"(,"type":110)"},
        {"result", R"("id":7,"payload":{"success":true},"type":110)"},
        {"result", R"("id":7,"type":109,)" + mismatch},
        {"result", R"("id":7,"type":109)"},
    };
    // Folds a record or a refusal into one string, so a single comparison covers both whether a
    // line reads and what it reads to.
    const auto outcome = [](const std::string& line) {
        try {
            return read_line(line).debug();
        } catch (const json::JsonError& e) {
            return "refused: " + e.message();
        }
    };
    // Reading only the results that make events accepts and refuses the same lines.
    const auto known_outcome = [](const std::string& line) -> std::string {
        try {
            const auto result = read_known_result(line);
            // An empty optional means that the line was accepted but holds neither a hash mismatch
            // nor a build result.
            return result ? result->debug() : "other";
        } catch (const json::JsonError& e) {
            return "refused: " + e.message();
        }
    };
    // Works out from the full record what read_known_result has to give for the same line: the
    // result's debug text for the two known kinds, "other" for the remaining records, and the same
    // message for a refusal.
    const auto known_from_record = [&](const std::string& line) -> std::string {
        try {
            const LogMessage message = read_line(line);
            // Null for start, stop and msg lines, which the `&&` below tests before the pointer is
            // used.
            const auto* result = std::get_if<ResultMsg>(&message.value);
            return result && !std::holds_alternative<UnknownResult>(result->value) ? result->debug() : "other";
        } catch (const json::JsonError& e) {
            return "refused: " + e.message();
        }
    };
    for (const auto& c : cases) {
        // For the action "stop" and the members "id":1 this gives {"action":"stop","id":1}, and
        // the next line gives {"id":1,"action":"stop"}.
        const std::string first = R"({"action":")" + c.action + R"(",)" + c.members + "}";
        const std::string last = "{" + c.members + R"(,"action":")" + c.action + R"("})";
        EXPECT_EQ(outcome(first), outcome(last)) << first;
        // The third line has text after the object, so a reader that stopped at the closing brace
        // without looking further would be found out.
        for (const auto& line : {first, last, first + " x"}) EXPECT_EQ(known_outcome(line), known_from_record(line)) << line;
    }
    // A few of them, to be sure both ways read what they should.
    EXPECT_EQ(std::get<Stop>(read_line(R"({"action":"stop","id":1,"unused":1e3})").value).id, 1U);
    EXPECT_EQ(outcome(R"({"action":"stop","id":1,"action":"stop"})"), "refused: duplicate field `action`");
    // Unlike `action`, a repeated `type` is not refused as a duplicate: the earlier "x" leaves no
    // trace, and the outcome is that of 101 alone.
    EXPECT_EQ(outcome(R"({"action":"result","fields":[],"type":"x","type":101})"),
              outcome(R"({"action":"result","fields":[],"type":101})"));
}

// Lines that Nix 2.8 wrote with --log-format internal-json during a build.
// Its start lines carry no "parent" member, which the reader requires.
TEST(LogMessage, Nix28Output) {
    std::ifstream in(std::string(VZ_NIX_PROTO_TESTDATA) + "/nix-2.8-build.jsonl");
    // Stops the test if the log cannot be opened; the loop would otherwise read nothing and only
    // the counts at the end would fail.
    ASSERT_TRUE(in.good());
    std::string line;
    int read = 0, refused_starts = 0;
    while (std::getline(in, line)) {
        try {
            auto m = read_line(line);
            EXPECT_FALSE(std::holds_alternative<Start>(m.value));
            ++read;
        } catch (const json::JsonError& e) {
            // The missing parent is the one refusal expected here, so any other message points to
            // a line the reader should take.
            EXPECT_EQ(e.message(), "missing field `parent`") << line;
            ++refused_starts;
        }
    }
    // Both counts belong to this log, 29 lines in all, and must be changed along with it.
    EXPECT_EQ(refused_starts, 5);
    EXPECT_EQ(read, 24);
}

}  // namespace
}  // namespace vz::nix_proto::json_log
