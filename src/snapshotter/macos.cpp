/*
 * Builds the telemetry record from the platform module's device facts. A snapshot() call holds the
 * mutex while it asks the facts object for a new platform snapshot, converts it to plain C++
 * values and adds the signature status given to the constructor. Members such as locale and
 * timezone are filled from the portable snapshot instead.
 */
#include "snapshotter/macos.hpp"

#include "logging/target.hpp"

namespace vz::snapshotter {

namespace {

constexpr log::Target kLog{"veltrane_zivi::snapshotter::macos"};

using platform::bridge::read_text;

}  // namespace

std::string_view thermal_state_name(std::int64_t state) {
    switch (state) {
        case 1: return "Fair";
        case 2: return "Serious";
        case 3: return "Critical";
        // Covers 0 and also values outside 0 to 3, so a state of 7 reads as "Nominal".
        default: return "Nominal";
    }
}

SnapshotHandle new_snapshot_handle(const platform::bridge::Handle<Snapshotter>& facts) {
    auto span = kLog.info_span("new").enter();
    return platform::bridge::call([&] { return ::make_snapshot(facts.get()); });
}

orlimar_ivs::SystemSnapshot into_system_snapshot(SnapshotHandle handle) {
    auto span = kLog.info_span("into_system_snapshot").enter();
    // p refers to the object the handle holds, so reads of it have to come before the handle is
    // given up below.
    const Snapshot& p = *handle.get();
    orlimar_ivs::SystemSnapshot portable = orlimar_ivs::SystemSnapshot::portable();
    orlimar_ivs::SystemSnapshot out;
    out.host_name = read_text(p.hostName);
    out.operating_system = read_text(p.operatingSystem);
    out.operating_system_version = read_text(p.operatingSystemVersion);
    out.locale = std::move(portable.locale);
    out.timezone = std::move(portable.timezone);
    out.target_triple = std::move(portable.target_triple);
    out.stdin_is_terminal = portable.stdin_is_terminal;
    out.is_ci = portable.is_ci;
    out.processor_count = p.processorCount;
    out.physical_memory_bytes = p.physicalMemoryBytes;
    out.boot_time = p.bootTime;
    out.process_name = read_text(p.processName);
    orlimar_ivs::Json extra = orlimar_ivs::Json::object();
    extra["$device_manufacturer"] = read_text(p.deviceManufacturer);
    extra["$device_model"] = read_text(p.deviceModel);
    extra["$device_type"] = read_text(p.deviceType);
    extra["active_processor_count"] = p.activeProcessorCount;
    extra["thermal_state"] = thermal_state_name(p.thermalState);
    extra["process_guid"] = read_text(p.processGuid);
    out.extra_fields = std::move(extra);
    { auto released = std::move(handle); }
    // The block above has already ended the handle's object, without waiting for the parameter
    // itself to be destroyed.
    return out;
}

// The facts object is fetched once here and reused for later snapshots; the signature status is
// fixed for the object's life too.
MacSnapshotter::MacSnapshotter(macos::SignatureStatus signature_status)
    : facts_(platform::bridge::call(&::snapshotter)), signature_status_(signature_status) {
    auto span =
        kLog.info_span("new", {log::field("signature_status", macos::debug_name(signature_status))}).enter();
}

boost::asio::awaitable<orlimar_ivs::SystemSnapshot> MacSnapshotter::snapshot() {
    auto span = kLog.info_span("snapshot").enter();
    kLog.trace("Fetching a fresh system snapshot");
    orlimar_ivs::SystemSnapshot out;
    {
        // There is no co_await while the guard lives, so the mutex is not held across a suspension
        // and is unlocked on the thread that locked it.
        std::lock_guard lock(mutex_);
        auto handle = new_snapshot_handle(facts_);
        kLog.trace("Converting the snapshot to a safe type");
        out = into_system_snapshot(std::move(handle));
        // into_system_snapshot() already sets extra_fields; the check keeps the dereference below
        // valid should that change.
        if (!out.extra_fields) out.extra_fields = orlimar_ivs::Json::object();
        (*out.extra_fields)["codesign"] = signature_status_ == macos::SignatureStatus::Valid ? "Valid" : "Invalid";
        kLog.trace("Snapshot complete");
    }
    co_return out;
}

}  // namespace vz::snapshotter
