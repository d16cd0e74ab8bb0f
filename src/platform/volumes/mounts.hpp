#pragma once
// The platform's listing of mounted volumes with their capacities.

#include <cstdint>
#include <string>
#include <vector>

namespace vz::platform {

struct PlatformVolume {
    std::string name;
    std::string path;  // mount point, without a trailing slash (except "/")
    std::uint64_t total_capacity = 0;      // bytes; 0 when unknown
    std::uint64_t available_capacity = 0;  // bytes; 0 when unknown
    bool is_removable = false;
    bool is_ejectable = false;
    bool is_root_filesystem = false;
};

// Every mounted volume, in the order the system lists them; empty when the
// listing is unavailable. Never fails.
std::vector<PlatformVolume> get_mounts();

}  // namespace vz::platform
