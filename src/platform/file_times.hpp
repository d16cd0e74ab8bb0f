#pragma once
// A file's access and modification times, to the nanosecond, as its status
// holds them: `st_atim`/`st_mtim` here, `st_atimespec`/`st_mtimespec` on
// macOS.

#include <sys/stat.h>

#include <array>
#include <ctime>

namespace vz::platform {

// Access time, then modification time: the order utimensat takes them in.
std::array<timespec, 2> file_times(const struct stat& status);

}  // namespace vz::platform
