/*
 * Lists mounts by calling the platform's get_mounts through the bridge and turning each returned
 * object into a Volume.
 */
#include "logging/target.hpp"
#include "platform/bridge/handle.hpp"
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
    // The leading :: selects the global function over this member of the same name. The handle
    // stays in a local because the loop reads objects through its raw pointer.
    auto mounts = platform::bridge::call(&::get_mounts);
    for (const auto* mount : platform::bridge::read_objects<::Volume>(mounts.get()))
        volumes.push_back(Volume{platform::bridge::read_text(mount->path), mount->totalCapacity, mount->availableCapacity});
    return volumes;
}

}  // namespace vz::volumes
