/*
 * Frees space in the Nix store on a timer. The process function checks the configuration, builds a
 * collector off the runtime's threads and hands control to its loop. Each round measures the
 * volume, asks the rubric for a plan and, if one is due, runs the nix command in steps, measuring
 * around the chunks to see whether they still help. Failed measurements and failed runs are logged
 * and recorded, and the loop goes on.
 */
#include "gc/garbage_collector.hpp"

#include "gc/rubric.hpp"
#include "logging/target.hpp"
#include "process/command.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vz::gc {
namespace {

constexpr log::Target kLog{"veltrane_zivi::gc"};

// Limits in bytes for the runs that open an urgent collection, each ten times the one before.
// Together they ask for at most 1,111,111,111 bytes.
constexpr std::array<std::uint64_t, 10> kUrgentSequence{
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

using orlimar_ivs::Json;

}  // namespace

GarbageCollector::GarbageCollector(std::filesystem::path bin, volumes::Volumes volumes,
                                   orlimar_ivs::Recorder recorder, std::string volume)
    : bin_(std::move(bin)),
      volumes_(std::make_shared<const volumes::Volumes>(std::move(volumes))), recorder_(std::move(recorder)), volume_(std::move(volume)) {}

std::optional<std::string> GarbageCollector::identify_volume_to_measure(const volumes::Volumes& volumes) {
    auto span = kLog.info_span("identify_volume_to_measure", {log::field("volumes", volumes.debug())});
    auto entered = span.enter();
    // The order matters: "/" counts only if "/nix" has no volume of its own or its figures are
    // inconsistent. A CapacityError rules out one candidate, not the search.
    for (const char* candidate : {"/nix", "/"}) {
        try {
            if (volumes.get_capacity(candidate)) return std::string(candidate);
        } catch (const volumes::CapacityError&) {
        }
    }
    return std::nullopt;
}

std::optional<GarbageCollector> GarbageCollector::create(std::filesystem::path bin, volumes::Volumes volumes,
                                                         orlimar_ivs::Recorder recorder) {
    auto span = kLog.info_span("new", {log::field("bin", bin.string()), log::field("volumes", volumes.debug())});
    auto entered = span.enter();
    auto volume = identify_volume_to_measure(volumes);
    if (!volume) return std::nullopt;
    kLog.debug({log::field("volume", *volume)}, "Identified the volume to measure for garbage collection");
    return GarbageCollector(std::move(bin), std::move(volumes), std::move(recorder), std::move(*volume));
}

// The blocking task gets its own share of the volumes and a copy of the path, so it doesn't depend
// on this object while it runs. An empty result means the check can't go on; the reason has
// already been recorded.
boost::asio::awaitable<std::optional<volumes::Capacity>> GarbageCollector::get_capacity() const {
    auto span = kLog.info_span("get_capacity");
    auto entered = span.enter();
    std::optional<volumes::Capacity> capacity;
    // Carries the failure out of the handler, since co_await is not allowed inside a catch block.
    bool inconsistent = false;
    try {
        // Listing the mounts asks each file system, which may block.
        capacity = co_await rt::spawn_blocking("list the mounts", [volumes = volumes_, volume = volume_] {
            return volumes->get_capacity(volume);
        });
    } catch (const volumes::CapacityError&) {
        inconsistent = true;
    }
    if (inconsistent) {
        co_await recorder_.record("calculating_capacity_error", std::nullopt);
        kLog.warn({log::field("volume", volume_)}, "Error calculating the capacity: {}", std::string_view(volumes::CapacityError{}.what()));
        co_return std::nullopt;
    }
    if (!capacity) {
        co_await recorder_.record("calculating_capacity_no_volume", std::nullopt);
        kLog.warn({log::field("volume", volume_)}, "Error calculating the volume capacity: no matching volume");
    }
    co_return capacity;
}

// A run that can't start or exits with an error is recorded and not thrown, so the caller simply
// goes on to its next step.
boost::asio::awaitable<void> GarbageCollector::collect_garbage(std::uint64_t bytes) const {
    auto span = kLog.info_span("collect_garbage", {log::field("bytes", bytes)});
    auto entered = span.enter();
    process::Command command(bin_ / "nix");
    command.arg("store").arg("gc").arg("--max").arg(std::to_string(bytes));
    command.set_stdin(process::Stdio::null).kill_on_drop(true);
    std::optional<process::ExitStatus> status;
    // Kept for use after the handler, where the recorder can be awaited.
    std::optional<std::string> spawn_error;
    try {
        status = co_await command.status();
    } catch (const Error& e) {
        spawn_error = e.alternate();
    }
    if (spawn_error) {
        kLog.error("Garbage collecting {} bytes failed to spawn: {}", bytes, *spawn_error);
        co_await recorder_.record("garbage_collect_spawn_failed", std::nullopt);
    } else if (status->success()) {
        kLog.info("Garbage collected {} bytes", bytes);
        co_await recorder_.record("garbage_collect_complete", std::nullopt);
    } else {
        kLog.warn("Garbage collecting {} bytes failed with code: {}", bytes, status->display());
        Json properties = Json::object();
        // A status without an exit code is recorded as null.
        properties["exit_code"] = status->code() ? Json(*status->code()) : Json(nullptr);
        co_await recorder_.record("garbage_collect_failed", std::move(properties));
    }
}

boost::asio::awaitable<void> GarbageCollector::execute(rt::CancellationToken token) {
    auto span = kLog.info_span("execute");
    auto entered = span.enter();
    // Lives as long as the loop, so a relaxed target stays relaxed for later checks until the job
    // is started anew.
    Rubric rubric;
    rt::Interval interval(kRegularCheckInterval, rt::MissedTick::burst);
    for (;;) {
        // The token comes first in the biased select, so it wins when a tick is ready too. It is
        // looked at only here: a check already under way runs to its end.
        auto woke = co_await rt::select_biased(token.cancelled(), interval.tick());
        if (woke.index() == 0) {
            kLog.debug("Cancel token tripped, shutting down");
            co_return;
        }
        auto capacity = co_await get_capacity();
        // Skipped checks leave the timer as it is; only a plan that is carried out resets it.
        if (!capacity) continue;
        const Plan plan = rubric.plan(*capacity);
        if (!plan.execute_gc) {
            kLog.debug("GC skipped. Rubric: {}, Capacity: {}", rubric.debug(), capacity->debug());
            continue;
        }
        kLog.debug("GC chosen. Rubric: {}, Capacity: {}, Plan: {}", rubric.debug(), capacity->debug(), plan.debug());
        Json properties = Json::object();
        properties["bytes_to_free"] = plan.bytes_to_free;
        properties["urgent"] = plan.urgent;
        co_await recorder_.record("garbage_collection", std::move(properties));
        kLog.debug("Garbage collecting {} bytes", plan.bytes_to_free);
        // The timer is reset before any collecting, to 1800 seconds after an urgent plan and 7200
        // otherwise. The opening runs of an urgent plan are not deducted from the chunks that
        // follow.
        if (plan.urgent) {
            interval.reset_after(kUrgentCheckInterval);
            for (std::uint64_t amount : kUrgentSequence) co_await collect_garbage(amount);
        } else {
            interval.reset_after(kRegularCheckInterval);
        }
        // Whole chunks only: 84,000,000,000 bytes make 84 rounds, while 420,000,000 make none and
        // nothing is run. The remainder is dropped.
        for (std::uint64_t chunk = 0; chunk < plan.bytes_to_free / kChunkBytes; ++chunk) {
            auto before = co_await get_capacity();
            co_await collect_garbage(kChunkBytes);
            // Without both measurements there is nothing to compare, so the next chunk is tried
            // without judging this one.
            if (!before) continue;
            auto after = co_await get_capacity();
            if (!after) continue;
            // Free space must have grown by a full chunk. From 20 GB to 21 GB passes; staying at
            // 21 GB fails, which lowers the target by one point and gives up the remaining chunks.
            if (after->available_bytes() < before->available_bytes() + kChunkBytes) {
                kLog.warn("Rubric called to free more bytes, but the GC ran out of bytes to free. Relaxing the rubric.");
                rubric.relax();
                break;
            }
        }
    }
}

boost::asio::awaitable<void> garbage_collection_process(std::filesystem::path bin, orlimar_ivs::Recorder recorder,
                                                        const config::DaemonConfig& config,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon state's configuration; the run loop holds the state, and its select ends this branch first
                                                        volumes::Volumes volumes, rt::CancellationToken token) {
    auto span = kLog.info_span("garbage_collection_process", {log::field("bin", bin.string())});
    auto entered = span.enter();
    // The referenced configuration is read before the first suspension and not again, so the
    // coroutine doesn't need it afterwards.
    if (config.inner.garbage_collector.strategy == config::GarbageCollectionStrategy::Disabled) {
        kLog.info("garbage collection strategy=disabled; skipping");
        // Waits instead of returning, because the job is meant to end only when the token fires.
        co_await token.cancelled();
        co_return;
    }
    kLog.info("enable_automatic_garbage_collection=true; GC task will auto collect");
    // Held by pointer so that the closure can be copied whatever Volumes allows. The call moves
    // the volumes out, so it may run only once.
    auto listed = std::make_shared<volumes::Volumes>(std::move(volumes));
    // Listing the mounts asks each file system, which may block.
    auto collector = co_await rt::spawn_blocking("list the mounts", [bin, listed, recorder]() mutable {
        return GarbageCollector::create(std::move(bin), std::move(*listed), std::move(recorder));
    });
    if (!collector) {
        kLog.warn("Garbage collection is disabled: could not identify a volume to measure for garbage collection.");
        co_await token.cancelled();
        co_return;
    }
    co_await collector->execute(token);
}

}  // namespace vz::gc
