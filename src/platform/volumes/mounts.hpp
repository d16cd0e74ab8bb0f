#pragma once
// The platform's listing of mounted volumes with their capacities.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// How long a mount may take to tell its capacity (a dead network share or
// FUSE server never answers).
inline constexpr std::chrono::milliseconds kCapacityTimeLimit{500};

struct MountCapacity {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
// Asks the file system mounted at a path for its capacity (it may block for
// as long as that file system likes); none when it cannot tell.
using CapacityProbe = std::function<std::optional<MountCapacity>(const std::string& path)>;

// The mounts of a mountinfo text, each one's capacity asked through `probe`
// on a thread of its own (a mount still being asked for an earlier listing is
// not asked again: its answer serves both). A mount that has not answered
// within `limit` is left out with one warning; its probe runs on to its end
// without holding up the caller.
std::vector<PlatformVolume> list_mounts(std::string_view mountinfo, const CapacityProbe& probe,
                                        std::chrono::milliseconds limit = kCapacityTimeLimit);

// Every mounted volume, in the order the system lists them; empty when the
// listing is unavailable. Returns within about kCapacityTimeLimit. Never fails.
std::vector<PlatformVolume> get_mounts();

}  // namespace vz::platform
