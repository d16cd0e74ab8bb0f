// zstd level 3 of a logged 1 MB event batch, as the SRV transport compresses
// request bodies, next to the `zstd -3` program on the same bytes (a process
// per round: the command-line baseline includes its start-up). Reports the
// compressed sizes too.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/transport.hpp"
#include "util/scratch_dir.hpp"

// One generated batch of JSON events is compressed in two ways: in process through compress(), and
// by a zstd child process that reads and writes files in a scratch directory. Both take the same
// cached text, so their throughput and output sizes can be set side by side. The child's figures
// include file access as well as process start.
extern char** environ;

namespace orlimar_ivs {
namespace {

// About 1 MB of events like the ones the daemon records.
const std::string& logged_batch() {
    // Built by the first caller and then shared. Both benchmarks fetch it before their timed
    // loops, so generating it is not measured.
    static const std::string text = [] {
        const auto snapshot = SystemSnapshot::portable();
        EventBuffer events;
        std::size_t size = 0;
        // Stops at the first event that brings the running size to 1,000,000 or more, so the
        // number of events follows from their length.
        for (int i = 0; size < 1'000'000; ++i) {
            auto event = std::make_unique<Event>();
            event->name = i % 3 == 0 ? "build" : (i % 3 == 1 ? "hash-mismatch" : "$feature_flag_called");
            event->distinct_id = "OIVS-DEV-" + std::to_string(1000000 + i % 5);
            // Starting from 100000000000 keeps the last group at twelve digits: i = 2 gives
            // 100000015838.
            event->uuid = "0190a1b2-c3d4-4e5f-8a9b-" + std::to_string(100000000000 + i * 7919);
            // Seconds run from 10 to 59, so they have two digits without padding; i = 50 returns
            // to 10.
            event->timestamp = "2025-01-01T10:00:" + std::to_string(10 + i % 50) + ".120+00:00";
            event->properties.snapshot = snapshot;
            event->properties.facts = Json{{"$app_name", "veltrane_zivi"}, {"$app_version", "3.20.0"}};
            event->properties.properties = Json{{"duration_ms", i * 37 % 100000},
                                                {"drv", "/nix/store/" + std::to_string(i * 7919) + "-hello-2.12.1.drv"}};
            events.push_back(written_event(*event));
            // The extra 1 allows for a separator between events.
            size += events.back().text.size() + 1;
        }
        return batch_text(Batch{"2025-01-01T10:00:00+00:00", events});
    }();
    return text;
}

void BM_OursZstdLevel3(benchmark::State& state) {
    const auto& body = logged_batch();
    std::size_t size = 0;
    for (auto _ : state) {
        auto frame = compress(CompressionAlgorithm::Zstd, body);
        // The input does not change between iterations, so the last frame's size stands for all of
        // them.
        size = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["input_bytes"] = static_cast<double>(body.size());
    state.counters["output_bytes"] = static_cast<double>(size);
}

void BM_BaselineZstdCli(benchmark::State& state) {
    const auto& body = logged_batch();
    vz::test::ScratchDir dir("zstd-bench");
    const auto input = (dir.path() / "batch.json").string();
    const auto output = (dir.path() / "batch.json.zst").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // zstd opens it.
    std::ofstream(input, std::ios::binary) << body;
    for (auto _ : state) {
        // -f lets each round overwrite the output of the previous one.
        const char* argv[] = {"zstd", "-3", "-q", "-f", "-o", output.c_str(), input.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "zstd", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("zstd cannot be started");
            return;
        }
        // Waiting puts the whole compression inside the timed round and ensures the child has
        // exited before its output is measured below.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["input_bytes"] = static_cast<double>(body.size());
    // Opened at the end, so tellg() gives the file size.
    std::ifstream in(output, std::ios::binary | std::ios::ate);
    state.counters["output_bytes"] = static_cast<double>(in.tellg());
}

BENCHMARK(BM_OursZstdLevel3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineZstdCli)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orlimar_ivs

BENCHMARK_MAIN();
