#pragma once
// Reading the kernel's mount table (/proc/self/mountinfo).

#include <string>
#include <string_view>
#include <vector>

namespace vz::platform {

struct MountEntry {
    std::string mount_point;  // unescaped
    std::string source;       // the mount source (device or name), unescaped
};

// The entries of a mountinfo text, in order; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Undoes the kernel's octal escapes ("\040" for a space and so on).
std::string unescape_mount_field(std::string_view field);

}  // namespace vz::platform
