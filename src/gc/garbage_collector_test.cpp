/*
 * Runs the collector against a scripted list of volumes and a shell script in place of nix, then
 * reads back the script's arguments and the telemetry log. Because the list is produced by a
 * callback, tests can change the free space between measurements, and several depend on the exact
 * count of listings.
 */
#include "gc/garbage_collector.hpp"

#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/select.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "volumes/test_source.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace vz::gc {
namespace {

namespace fs = std::filesystem;
using volumes::Volume;

class GarbageCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
    }

    // A `nix` that appends its arguments to runs.txt and exits with `code`.
    void fake_nix(int code) {
        const auto path = dir_ / "bin" / "nix";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // and no longer open for writing when it is run. Each run appends one line.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "runs.txt").string() << "'\nexit " << code
                            << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    std::vector<std::string> runs() const {
        // If nothing ran, the file doesn't exist and the result is empty.
        std::ifstream in(dir_ / "runs.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Runs one check of a collector over `listing` (the token fires during
    // the first listing after the collector's creation, so the job ends once
    // that check is over) and returns the telemetry log.
    std::string run_one_check(std::function<std::vector<Volume>()> listing) {
        // The closure is a temporary that lives until run() returns, which keeps its captures
        // valid for the whole coroutine.
        return rt::test::run([&]() -> boost::asio::awaitable<std::string> {
            orlimar_ivs::testing::FileClient telemetry(dir_ / "telemetry");
            rt::CancellationToken token;
            {
                auto recorder = co_await telemetry.start();
                // The first call must offer a measurable "/nix". Otherwise creation would list a
                // second time to try "/", and the token would fire before any check.
                auto source = std::make_unique<volumes::test::ScriptedSource>([&, token, calls = 0]() mutable {
                    if (++calls > 1) token.cancel();
                    return listing();
                });
                auto collector = GarbageCollector::create(dir_ / "bin", volumes::Volumes(std::move(source)), recorder);
                EXPECT_TRUE(collector);
                if (collector) co_await collector->execute(token);
            }
            // The inner block has ended, so the recorder and the collector are gone before the
            // telemetry is finished.
            co_await telemetry.finish();
            co_return telemetry.log_text();
        }());
    }

    // Declared before dir_, which is initialised from it.
    vz::test::ScratchDir scratch_{"vz-gc"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(GarbageCollectorTest, MeasuresNixElseRootElseNothing) {
    auto over = [](std::vector<Volume> v) { return volumes::Volumes(volumes::test::ScriptedSource::fixed(v)); };
    EXPECT_EQ(GarbageCollector::identify_volume_to_measure(over({{"/", 10, 5}, {"/nix", 10, 5}})), "/nix");
    // Eleven bytes available out of ten is inconsistent, so "/nix" is passed over for "/".
    EXPECT_EQ(GarbageCollector::identify_volume_to_measure(over({{"/", 10, 5}, {"/nix", 10, 11}})), "/");
    EXPECT_EQ(GarbageCollector::identify_volume_to_measure(over({{"/boot", 10, 5}})), std::nullopt);
}

TEST_F(GarbageCollectorTest, UrgentPlanRunsTheSequenceThenChunksUntilSpaceStopsGrowing) {
    fake_nix(0);
    // 500 GB volume with 20 GB free: urgent, 84 GB to free. Space grows by one
    // chunk per listing pair for the first chunk only.
    std::uint64_t available = 20'000'000'000;
    int listings = 0;
    const std::string log = run_one_check([&] {
        ++listings;
        // Listing 4 shows 21 GB against 20 GB before, a full chunk more, so a second chunk
        // follows. Listings 5 and 6 both show 21 GB, which ends the loop. The urgent runs take no
        // listings.
        if (listings == 4) available += kChunkBytes;  // creation, check, before and after chunk 1
        return std::vector<Volume>{{"/nix", 500'000'000'000, available}};
    });
    std::vector<std::string> expected;
    // Yields the ten powers of ten from 1 to 1,000,000,000.
    for (std::uint64_t amount = 1; amount <= 1'000'000'000; amount *= 10)
        expected.push_back("store gc --max " + std::to_string(amount));
    expected.push_back("store gc --max 1000000000");  // first chunk: grew by a chunk
    expected.push_back("store gc --max 1000000000");  // second chunk: did not grow, relaxed
    EXPECT_EQ(runs(), expected);
    EXPECT_NE(log.find(R"("garbage_collection")"), std::string::npos);
    EXPECT_NE(log.find(R"("bytes_to_free":84000000000)"), std::string::npos);
    EXPECT_NE(log.find(R"("garbage_collect_complete")"), std::string::npos);
}

TEST_F(GarbageCollectorTest, SmallPlanRecordsButRunsNothing) {
    fake_nix(0);
    // 200 GB wanted less 199.6 GB free leaves 0.4 GB, or 0.42 GB with the 5 percent on top. That
    // is less than one chunk, yet the plan is recorded before the chunks are counted.
    const std::string log = run_one_check([] { return std::vector<Volume>{{"/nix", 1'000'000'000'000, 199'600'000'000}}; });
    EXPECT_TRUE(runs().empty());
    EXPECT_NE(log.find(R"("bytes_to_free":420000000)"), std::string::npos);
}

TEST_F(GarbageCollectorTest, FailedAndMissingRunsAreRecorded) {
    fake_nix(2);
    // Free space stays the same, so the first chunk is also the last. A single run shows too that
    // the plan was not urgent.
    std::string log = run_one_check([] { return std::vector<Volume>{{"/nix", 100'000'000'000, 14'000'000'000}}; });
    EXPECT_EQ(runs(), std::vector<std::string>{"store gc --max 1000000000"});
    EXPECT_NE(log.find(R"("garbage_collect_failed")"), std::string::npos);
    EXPECT_NE(log.find(R"("exit_code":2)"), std::string::npos);

    // With the script gone the command can't be started, which is recorded as a different event
    // from a bad exit code.
    fs::remove(dir_ / "bin" / "nix");
    log = run_one_check([] { return std::vector<Volume>{{"/nix", 100'000'000'000, 14'000'000'000}}; });
    EXPECT_NE(log.find(R"("garbage_collect_spawn_failed")"), std::string::npos);
}

TEST_F(GarbageCollectorTest, VanishedVolumeIsRecordedAndSkipsTheCheck) {
    fake_nix(0);
    int listings = 0;
    const std::string log = run_one_check([&] {
        if (listings++ == 0) return std::vector<Volume>{{"/nix", 10, 5}};  // found when created
        // An empty list makes the measurement come back empty rather than throw, so this takes the
        // path for a missing volume.
        return std::vector<Volume>{};
    });
    EXPECT_TRUE(runs().empty());
    EXPECT_NE(log.find(R"("calculating_capacity_no_volume")"), std::string::npos);
}

TEST_F(GarbageCollectorTest, AMountListingThatBlocksLeavesTheRuntimeFree) {
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    bool listing_saw_release = false;
    // One worker is essential: if the listing ran on it, release_soon could not proceed, the wait
    // would time out after five seconds and the flag would stay false.
    rt::Runtime runtime(1);
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        orlimar_ivs::testing::FileClient telemetry(dir_ / "telemetry");
        {
            auto recorder = co_await telemetry.start();
            // The listing at creation answers; the next one blocks until the
            // runtime's only worker has run something else.
            auto source = std::make_unique<volumes::test::ScriptedSource>([&, listings = 0]() mutable {
                if (listings++ > 0)
                    listing_saw_release = release.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
                return std::vector<Volume>{{"/nix", 100, 50}};
            });
            // Creation lists on the worker itself here, which is why the first listing must answer
            // without waiting.
            auto collector = GarbageCollector::create(dir_ / "bin", volumes::Volumes(std::move(source)), recorder);
            EXPECT_TRUE(collector);
            auto release_soon = [&]() -> boost::asio::awaitable<void> {
                co_await rt::sleep(std::chrono::milliseconds(10));
                released.set_value();
            };
            if (collector) co_await rt::join(collector->get_capacity(), release_soon());
        }
        co_await telemetry.finish();
    }());
    EXPECT_TRUE(listing_saw_release);
}

}  // namespace
}  // namespace vz::gc
