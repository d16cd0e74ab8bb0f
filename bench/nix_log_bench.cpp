// Reading nix-daemon's JSON log lines: the LogMessage reader against a plain
// nlohmann::json::parse of the same lines. The mix follows a build log: start,
// stop and progress-result lines, messages, and 1% build results and hash
// mismatches (result types 110 and 109).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json/read.hpp"
#include "nix_proto/json_log.hpp"

namespace {

// Synthetic log lines are generated once from their index and then read by three benchmarks: the
// full LogMessage reader, the reader that keeps known results only, and a generic parse. Each
// block of 100 lines holds 1 build result or hash mismatch, 10 starts, 10 stops, 10 messages and
// 69 progress results. Every benchmark iteration covers the complete set, so items per second
// means lines per second.
const std::string kHash = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kPath = "7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-2.12.1";

// The quotes around each inserted value belong to the raw literals on either side of it, so
// neighbouring pieces must be edited together to keep the JSON valid.
std::string build_result(unsigned i) {
    return R"({"action":"result","id":)" + std::to_string(1000 + i) +
           R"(,"type":110,"payload":{"path":{"drvPath":")" + kPath + R"(.drv","outputs":["out"]},"success":true,)"
           R"("status":"Built","startTime":1700000000,"stopTime":1700000042,"builtOutputs":{"out":{"outPath":")" +
           kPath + R"(","signatures":[]}}}})";
}

// Type 109 is what marks this as a mismatch line; got and wanted both hold kHash and would compare
// equal.
std::string hash_mismatch(unsigned i) {
    return R"({"action":"result","id":)" + std::to_string(1000 + i) +
           R"(,"type":109,"payload":{"storePath":"/nix/store/)" + kPath + R"(","got":")" + kHash +
           R"(","wanted":")" + kHash + R"("}})";
}

// Deterministic lines in the proportions of a build log.
std::vector<std::string> log_lines(unsigned count) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // Ids repeat every 50 lines: i = 123 gives 64961380352023. Starts get offsets 1 to 10 and
        // stops 11 to 20, so no stop carries the id of a start.
        const std::string id = std::to_string(64961380352000ULL + i % 50);
        switch (i % 100) {
            // The rare line alternates by block: i = 0 is a build result, i = 100 a hash mismatch,
            // i = 200 a build result again.
            case 0: lines.push_back(i % 200 == 0 ? build_result(i) : hash_mismatch(i)); break;
            case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
                lines.push_back(R"({"action":"start","id":)" + id + R"(,"level":3,"parent":0,"text":"building '/nix/store/)" +
                                kPath + R"(.drv'","type":105,"fields":["/nix/store/)" + kPath + R"(.drv","",1,1]})");
                break;
            case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 20:
                lines.push_back(R"({"action":"stop","id":)" + id + "}");
                break;
            case 21: case 22: case 23: case 24: case 25: case 26: case 27: case 28: case 29: case 30:
                lines.push_back(R"({"action":"msg","level":3,"msg":"copying path '/nix/store/)" + kPath +
                                R"(' from 'https://cache.nixos.org'..."})");
                break;
            default:
                // At i = 31 the fields are [31,217,0,0].
                lines.push_back(R"({"action":"result","fields":[)" + std::to_string(i) + R"(,)" +
                                std::to_string(i * 7) + R"(,0,0],"id":)" + id + R"(,"type":105})");
                break;
        }
    }
    return lines;
}

const std::vector<std::string>& lines() {
    // 10,000 is a multiple of 200, so the mix comes out exact: 50 build results, 50 hash
    // mismatches and 6,900 progress lines.
    static const std::vector<std::string> all = log_lines(10000);
    return all;
}

void BM_LogMessageReader(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& line : lines()) {
            // The message is destroyed at the end of each pass through the inner loop, so its
            // clean-up is part of the measured time.
            auto message = vz::json::from_text<vz::nix_proto::json_log::LogMessage>(line);
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_LogMessageReader);

// What the logger reads of each line unless it traces: the line is checked
// and only hash mismatches and build results are kept.
void BM_KnownResultReader(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& line : lines()) {
            // In this mix 9,900 of the 10,000 calls per iteration are for lines that hold neither
            // kind of result.
            auto result = vz::nix_proto::json_log::read_known_result(line);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_KnownResultReader);

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& line : lines()) {
            // Builds the whole value without interpreting action or type. It throws on malformed
            // text, so a broken literal in the generators would surface here.
            auto value = nlohmann::json::parse(line);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
