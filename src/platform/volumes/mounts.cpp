#include "platform/volumes/mounts.hpp"

#include "platform/volumes/mountinfo.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

namespace vz::platform {
namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

std::string read_mount_table() {
    std::ifstream in(kMountTable);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
