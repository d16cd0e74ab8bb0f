// Cost of Recorder::record (building the signal and enqueueing it for the
// collator) next to a bare push of the same signal type into the same kind of
// channel, each drained by a task. Reports p50 and p99 per operation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "orlimar_ivs/builder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "signals.hpp"

namespace orlimar_ivs {
namespace {

using Clock = std::chrono::steady_clock;

// Both benchmarks time 20,000 single operations one by one from inside a coroutine and hand the
// samples to report() for percentiles. One sends signals straight into a channel with a draining
// task; the other goes through a Recorder whose client has stub system and storage parts. In both,
// the sending side must be gone before the consumer is awaited, because that is what lets the
// consumer finish.
constexpr int operations = 20000;

// Answers at once with a default snapshot, so no system inspection enters the measurement.
class FixedSnapshotter final : public SystemSnapshotter {
public:
    boost::asio::awaitable<SystemSnapshot> snapshot() override { co_return SystemSnapshot{}; }
};

// Loads nothing and drops what it is given, so no round inherits properties from an earlier one.
class NoStorage final : public Storage {
public:
    boost::asio::awaitable<std::optional<StoredProperties>> load() override { co_return std::nullopt; }
    boost::asio::awaitable<void> store(StoredProperties) override { co_return; }
};

// Sorts the samples in place and needs at least one. With 20,000 of them, p50 is index 10000 and
// p99 is index 19800.
void report(benchmark::State& state, std::vector<double>& nanos) {
    std::sort(nanos.begin(), nanos.end());
    state.counters["p50_ns"] = nanos[nanos.size() / 2];
    state.counters["p99_ns"] = nanos[nanos.size() * 99 / 100];
}

void BM_BareChannelPush(benchmark::State& state) {
    vz::rt::Runtime runtime(4);
    std::vector<double> nanos;
    for (auto _ : state) {
        // Each round discards the previous samples, so the reported percentiles describe the last
        // round only.
        nanos.clear();
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            auto channel = vz::rt::channel<RawSignal>(signal_channel_capacity);
            auto sender = std::move(channel.first);
            // The receiver is passed as a parameter because parameters move into the coroutine
            // frame. A capture would live in the lambda object, a temporary that is gone while the
            // task still runs.
            auto drain = vz::rt::spawn("drain", [](vz::rt::Receiver<RawSignal> rx) -> boost::asio::awaitable<void> {
                while (co_await rx.recv()) {
                }
            }(std::move(channel.second)));
            for (int i = 0; i < operations; ++i) {
                auto start = Clock::now();
                // Built inside the timed span, since record() also has to build its signal.
                RawSignal signal(raw::Event{std::string("begin"), std::nullopt});
                co_await sender.send(std::move(signal));
                nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            }
            { auto closing = std::move(sender); }
            // The drain loop ends when recv() comes back empty, which requires the sender to be
            // destroyed first, as the block above does.
            co_await drain.join();
        }());
    }
    report(state, nanos);
}

void BM_RecorderRecord(benchmark::State& state) {
    vz::rt::Runtime runtime(4);
    std::vector<double> nanos;
    for (auto _ : state) {
        nanos.clear();
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            auto client = co_await Builder{}.build_with(Transports(), std::make_unique<FixedSnapshotter>(),
                                                        std::make_unique<NoStorage>());
            {
                // Moved into this scope so that the recorder is destroyed before the worker is
                // awaited below.
                Recorder recorder = std::move(client.recorder);
                for (int i = 0; i < operations; ++i) {
                    auto start = Clock::now();
                    co_await recorder.record("begin");
                    nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
                }
            }
            co_await std::move(client.worker).wait();
        }());
    }
    report(state, nanos);
}

// The millisecond time covers a whole round with its set-up and shutdown; per-operation figures
// are in the counters.
BENCHMARK(BM_BareChannelPush)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecorderRecord)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orlimar_ivs

BENCHMARK_MAIN();
