#include "platform/volumes/mounts.hpp"

#include "platform/volumes/mountinfo.hpp"

#include <sys/statvfs.h>

#include "error/error.hpp"
#include "util/regular_file.hpp"

namespace vz::platform {
namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

// Thousands of mounts fit; an unreadable table lists none.
constexpr std::size_t kMountTableLimit = 16 * 1024 * 1024;

std::string read_mount_table() {
    try {
        return read_regular_file(kMountTable, kMountTableLimit, Links::follow);
    } catch (const Error&) {
        return {};
    }
}

void fill_capacities(PlatformVolume& volume) {
    struct statvfs info {};
    if (::statvfs(volume.path.c_str(), &info) != 0) return;
    volume.total_capacity = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    volume.available_capacity = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace

std::vector<PlatformVolume> get_mounts() {
    std::vector<PlatformVolume> volumes;
    for (auto& entry : parse_mountinfo(read_mount_table())) {
        if (entry.mount_point.empty()) continue;
        PlatformVolume volume;
        volume.name = std::move(entry.source);
        volume.path = std::move(entry.mount_point);
        volume.is_root_filesystem = volume.path == "/";
        fill_capacities(volume);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace vz::platform
