/*
 * Checks how JSON text becomes a `DaemonInnerConfig` and which path `config_path` picks. The
 * parsing tests work on literals in memory; the path test needs real files and makes its own
 * directory for them.
 */
#include "config/daemon_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/daemon_inner_config_json.hpp"
#include "error/error.hpp"

#include <unistd.h>

namespace vz::config {
namespace {

// Returns the message of the parse error, or "accepted" when there was none, so a wrongly accepted
// text shows up as a failed search with a readable cause.
std::string parse_error(const std::string& text) {
    try {
        json::from_text<DaemonInnerConfig>(text);
    } catch (const json::JsonError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(DaemonInnerConfig, Defaults) {
    EXPECT_EQ(json::from_text<DaemonInnerConfig>("{}"), DaemonInnerConfig{});
    DaemonInnerConfig d;
    EXPECT_EQ(d.builder.state, BuilderConfigState::Enabled);
    EXPECT_EQ(d.garbage_collector.strategy, GarbageCollectionStrategy::Automatic);
}

TEST(DaemonInnerConfig, CompleteFileAndUnknownKeys) {
    // Unknown keys are ignored at the top level and inside a section, and a repeated source path
    // is kept twice. 8589934592 is 2 to the power 33, which a 32-bit field could not hold. A
    // `cpuCount` of -1 is accepted.
    auto c = json::from_text<DaemonInnerConfig>(R"({"x":{"y":[1]},"garbageCollector":{"strategy":"disabled","z":1},
        "authentication":{"additionalNetrcSources":["/a","/a"]},
        "builder":{"state":"disabled","memoryBytes":8589934592,"cpuCount":-1},
        "telemetry":{"sentry":{"endpoint":null}}})");
    EXPECT_EQ(c.garbage_collector.strategy, GarbageCollectionStrategy::Disabled);
    EXPECT_EQ(c.authentication.additional_netrc_sources, (std::vector<std::string>{"/a", "/a"}));
    EXPECT_EQ(c.builder.memory_bytes, 8589934592U);
    EXPECT_EQ(c.builder.cpu_count, -1);
    ASSERT_TRUE(c.telemetry.sentry.has_value());
    EXPECT_TRUE(c.telemetry.sentry->endpoint.is_null());
    // An endpoint left out must stay distinct from the null one above, whereas a null `sentry` or
    // `memoryBytes` below means the same as no value.
    auto empty_sentry = json::from_text<DaemonInnerConfig>(R"({"telemetry":{"sentry":{}}})");
    EXPECT_TRUE(empty_sentry.telemetry.sentry->endpoint.is_absent());
    EXPECT_EQ(json::from_text<DaemonInnerConfig>(R"({"telemetry":{"sentry":null}})"),
              json::from_text<DaemonInnerConfig>(R"({"telemetry":{}})"));
    EXPECT_FALSE(json::from_text<DaemonInnerConfig>(R"({"builder":{"memoryBytes":null}})").builder.memory_bytes);
}

TEST(DaemonInnerConfig, Refusals) {
    struct Case {
        const char* text;
        const char* contains;
    };
    // Shows where the reader is strict: a repeated key is refused though unknown ones pass,
    // variants are case-sensitive, and a section cannot be null. `memoryBytes` takes neither -1
    // nor 1.0. A trailing comma and a leading byte order mark are errors too.
    const Case cases[] = {
        {"", "line 1 column 0"},
        {R"({"authentication":{}})", "missing field `additionalNetrcSources`"},
        {R"({"builder":{},"builder":{}})", "duplicate field `builder`"},
        {R"({"builder":{"state":"Enabled"}})", "unknown variant `Enabled`, expected `disabled` or `enabled`"},
        {R"({"garbageCollector":{"strategy":"x"}})", "expected `disabled` or `automatic`"},
        {R"({"builder":null})", "struct BuilderConfig"},
        {R"({"builder":{"memoryBytes":-1}})", "invalid value"},
        {R"({"builder":{"memoryBytes":1.0}})", "invalid type"},
        {R"({"a":1,})", "line 1"},
        {"\xef\xbb\xbf{}", "line 1"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(parse_error(c.text).find(c.contains), std::string::npos) << c.text << " -> " << parse_error(c.text);
    }
}

TEST(DaemonConfigPath, Rules) {
    // The process id keeps runs at the same time from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("vz-config-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "config.json";
    std::ofstream(file) << "{}";
    // The four calls cover no file at all, the default alone, and an explicit path that wins both
    // when the default is missing and when it exists.
    EXPECT_EQ(DaemonConfig::config_path(std::nullopt, dir / "missing.json"), std::nullopt);
    EXPECT_EQ(DaemonConfig::config_path(std::nullopt, file), file);
    EXPECT_EQ(DaemonConfig::config_path(file, dir / "missing.json"), file);
    EXPECT_EQ(DaemonConfig::config_path(dir, file), dir);  // a directory passes this step
    try {
        // The result does not matter here; reaching `FAIL` means the missing explicit path was let
        // through.
        DaemonConfig::config_path(dir / "nope.json");
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(e.display(), "the specified config file does not exist: " + (dir / "nope.json").native());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vz::config
