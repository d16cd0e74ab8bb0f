#pragma once
// The daemon's snapshotter: the platform module's device facts with the
// code-signature status.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "macos/signature.hpp"
#include "orlimar_ivs/system_snapshot.hpp"
#include "platform/bridge/handle.hpp"

namespace vz::snapshotter {

// "Nominal", "Fair", "Serious", "Critical" for the platform values 0 to 3.
std::string_view thermal_state_name(std::int64_t state);

using SnapshotHandle = platform::bridge::Handle<::Snapshot>;

// A fresh platform snapshot from `facts`.
SnapshotHandle new_snapshot_handle(const platform::bridge::Handle<::Snapshotter>& facts);
// The platform snapshot as the telemetry record; the platform object is
// released before this returns.
orlimar_ivs::SystemSnapshot into_system_snapshot(SnapshotHandle handle);

class MacSnapshotter final : public orlimar_ivs::SystemSnapshotter {
public:
    explicit MacSnapshotter(macos::SignatureStatus signature_status);
    boost::asio::awaitable<orlimar_ivs::SystemSnapshot> snapshot() override;

private:
    std::mutex mutex_;
    platform::bridge::Handle<::Snapshotter> facts_;
    macos::SignatureStatus signature_status_;
};

}  // namespace vz::snapshotter
