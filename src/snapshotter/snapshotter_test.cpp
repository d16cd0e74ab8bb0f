/*
 * Tests the macOS record with the config layer on top, the thermal names, and the eval-cores
 * cache. A shell script written to a scratch directory plays the part of nix and logs its runs, so
 * refreshes are counted by counting lines. ManualClock moves time for the interval tests, and
 * FixedSnapshotter supplies a known inner record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "snapshotter/config_snapshotter.hpp"
#include "snapshotter/macos.hpp"
#include "util/scratch_dir.hpp"

namespace vz::snapshotter {
namespace {

namespace fs = std::filesystem;

// A `nix` that answers `config show --json` with `reply` (or fails for an
// empty reply) and notes each run in "runs".
fs::path fake_nix(const fs::path& dir, const std::string& reply) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream script(bin / "nix");
    // Appending lets the count go on when a test writes the script a second time in the same
    // directory.
    script << "#!/bin/sh\necho run >> '" << (dir / "runs").string() << "'\n";
    if (reply.empty()) {
        script << "exit 1\n";
    } else {
        // The quoted EOF delimiter keeps the shell from expanding anything inside the reply.
        script << "cat <<'EOF'\n" << reply << "\nEOF\n";
    }
    // Closed before use, so that the buffered text reaches the file and the script is not still
    // open for writing when it is run.
    script.close();
    ::chmod((bin / "nix").c_str(), 0755);
    return bin;
}

// If nix was not started the file is missing, no line is read and the result is 0.
int runs(const fs::path& dir) {
    std::ifstream in(dir / "runs");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

// A clock that moves only when told to. The time sits behind a shared_ptr, so a Now function
// already handed to a ConfigSnapshotter sees later advance() calls, and advance() can be const
// because it changes only the pointee.
struct ManualClock {
    std::shared_ptr<ConfigSnapshotter::Clock::time_point> at =
        std::make_shared<ConfigSnapshotter::Clock::time_point>(ConfigSnapshotter::Clock::now());
    ConfigSnapshotter::Now now() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::seconds by) const { *at += by; }
};

TEST(SnapshotterTest, MacSnapshotKeysEndInOrder) {
    test::ScratchDir dir("snapshotter");
    const auto bin = fake_nix(dir.path(), R"({"eval-cores":{"value":3}})");
    ConfigSnapshotter config(std::make_unique<MacSnapshotter>(macos::SignatureStatus::Invalid), bin);
    const auto snapshot = rt::test::run(config.snapshot());
    const std::string text = "{" + orlimar_ivs::snapshot_members_text(snapshot) + "}";
    // ordered_json keeps the keys in text order; the default json type would sort them and hide a
    // wrong order.
    const auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    // codesign comes from MacSnapshotter and nix_option_eval_cores from the wrapper, and both have
    // to land in sorted place among the platform's keys, with '$' before the letters.
    const std::vector<std::string> tail = {"$device_manufacturer", "$device_model", "$device_type",
                                           "active_processor_count", "codesign", "nix_option_eval_cores",
                                           "process_guid", "thermal_state"};
    // With fewer keys than this the subtraction below would go before keys.begin().
    ASSERT_GE(keys.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(tail.size()), keys.end()), tail);
    EXPECT_EQ(keys.front(), "host_name");
    EXPECT_EQ(parsed["codesign"], "Invalid");
    EXPECT_EQ(parsed["nix_option_eval_cores"], 3);
    EXPECT_EQ(parsed["thermal_state"], "Nominal");
    EXPECT_EQ(parsed["$device_manufacturer"], "Apple");
}

TEST(SnapshotterTest, ThermalStateNames) {
    const char* names[] = {"Nominal", "Fair", "Serious", "Critical"};
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(thermal_state_name(i), names[i]);
}

// Snapshots without platform facts, so only the cache is under test.
class FixedSnapshotter final : public orlimar_ivs::SystemSnapshotter {
public:
    boost::asio::awaitable<orlimar_ivs::SystemSnapshot> snapshot() override {
        orlimar_ivs::SystemSnapshot s;
        // The wrapper's value has to replace "inner", while kept has to survive the merge.
        s.extra_fields = orlimar_ivs::Json{{"nix_option_eval_cores", "inner"}, {"kept", 1}};
        co_return s;
    }
};

TEST(ConfigSnapshotterTest, OneNixRunPerRefreshInterval) {
    test::ScratchDir dir("config-snapshotter");
    const auto bin = fake_nix(dir.path(), R"({"eval-cores":{"value":8}})");
    ManualClock clock;
    ConfigSnapshotter config(std::make_unique<FixedSnapshotter>(), bin, clock.now());
    auto first = rt::test::run(config.snapshot());
    EXPECT_EQ(*first.extra_fields, (orlimar_ivs::Json{{"nix_option_eval_cores", 8}, {"kept", 1}}));
    // The entry is now exactly 120 s old, still within the inclusive limit, so the count stays at
    // 1.
    clock.advance(std::chrono::seconds(120));
    rt::test::run(config.snapshot());
    EXPECT_EQ(runs(dir.path()), 1);
    // 121 s after the first read the entry is stale and nix runs again.
    clock.advance(std::chrono::seconds(1));
    rt::test::run(config.snapshot());
    EXPECT_EQ(runs(dir.path()), 2);
}

TEST(ConfigSnapshotterTest, AFailedReadStaysNullForThePeriod) {
    test::ScratchDir dir("config-snapshotter");
    const auto bin = fake_nix(dir.path(), "");
    ManualClock clock;
    ConfigSnapshotter config(std::make_unique<FixedSnapshotter>(), bin, clock.now());
    EXPECT_TRUE(rt::test::run(config.get_extra_fields())["nix_option_eval_cores"].is_null());
    // At 60 s the cached null is served without another run.
    clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(rt::test::run(config.get_extra_fields())["nix_option_eval_cores"].is_null());
    EXPECT_EQ(runs(dir.path()), 1);
    fake_nix(dir.path(), R"({"eval-cores":{"value":2}})");
    // 60 + 61 = 121 s after the failed read, so the rewritten script runs and its 2 takes the
    // place of null.
    clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(rt::test::run(config.get_extra_fields())["nix_option_eval_cores"], 2);
    EXPECT_EQ(runs(dir.path()), 2);
}

TEST(ConfigSnapshotterTest, ConcurrentCallersShareOneRefresh) {
    test::ScratchDir dir("config-snapshotter");
    const auto bin = fake_nix(dir.path(), R"({"eval-cores":{"value":5}})");
    ConfigSnapshotter config(std::make_unique<FixedSnapshotter>(), bin);
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        // The task that comes second finds a fresh cache, either on its first check or after
        // waiting for the token, so the script runs once.
        auto a = rt::spawn("a", config.get_extra_fields());
        auto b = rt::spawn("b", config.get_extra_fields());
        EXPECT_EQ((co_await a.join()).value()["nix_option_eval_cores"], 5);
        EXPECT_EQ((co_await b.join()).value()["nix_option_eval_cores"], 5);
    }());
    EXPECT_EQ(runs(dir.path()), 1);
}

}  // namespace
}  // namespace vz::snapshotter
