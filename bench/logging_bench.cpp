// The cost of a disabled DEBUG event next to a bare relaxed atomic level check,
// once where no directive enables DEBUG anywhere (the start-up default) and once
// where another target has DEBUG on (so the target's cached decision is used).

#include "logging/install.hpp"
#include "logging/target.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr vz::log::Target kNix{"veltrane_zivi::nix_proto"};
constexpr std::string_view kLine = R"({"action":"msg","level":3,"msg":"building '/nix/store/x.drv'"})";

class DiscardSink final : public vz::log::Sink {
public:
    void write(std::string_view) override {}
};

void run_disabled_debug(benchmark::State& state, const char* filter) {
    vz::log::Installation logging(vz::log::Filter::parse(filter), std::make_shared<DiscardSink>(), false);
    for (auto _ : state) {
        kNix.debug("{}", kLine);
    }
}

void BM_AtomicLevelLoad(benchmark::State& state) {
    static std::atomic<int> level{3};
    for (auto _ : state) {
        if (level.load(std::memory_order_relaxed) >= 4) benchmark::DoNotOptimize(kLine);
    }
}
BENCHMARK(BM_AtomicLevelLoad);

void BM_DisabledDebug_DefaultFilter(benchmark::State& state) {
    run_disabled_debug(state, "veltrane_zivi=info");
}
BENCHMARK(BM_DisabledDebug_DefaultFilter);

void BM_DisabledDebug_OtherTargetAtDebug(benchmark::State& state) {
    run_disabled_debug(state, "veltrane_zivi=info,veltrane_zivi::auth=debug");
}
BENCHMARK(BM_DisabledDebug_OtherTargetAtDebug);

// Prints the usual table, then each benchmark's time relative to the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double baseline = times_.at("BM_AtomicLevelLoad");
        for (const auto& [name, time] : times_) {
            if (name != "BM_AtomicLevelLoad")
                fmt::print("{} / BM_AtomicLevelLoad = {:.2f}\n", name, time / baseline);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
