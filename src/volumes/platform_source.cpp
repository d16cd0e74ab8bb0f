#include "logging/target.hpp"
#include "platform/volumes/mounts.hpp"
#include "volumes/volumes.hpp"

namespace vz::volumes {
namespace {
constexpr log::Target kLog{"veltrane_zivi::volumes::macos"};
}

PlatformVolumeSource::PlatformVolumeSource() {
    auto span = kLog.info_span("new");
    auto entered = span.enter();
}

std::vector<Volume> PlatformVolumeSource::get_mounts() const {
    auto span = kLog.info_span("get_mounts", {log::field("self", debug())});
    auto entered = span.enter();
    std::vector<Volume> volumes;
    for (auto& mount : platform::get_mounts())
        volumes.push_back(Volume{std::move(mount.path), mount.total_capacity, mount.available_capacity});
    return volumes;
}

}  // namespace vz::volumes
