#pragma once
// The times a file's status holds, with nanoseconds. Linux names them
// st_atim, st_mtim and st_ctim; macOS st_atimespec, st_mtimespec and
// st_ctimespec.

#include <sys/stat.h>

#include <ctime>

namespace vz::platform {

// When the file's content was last read.
timespec accessed_time(const struct stat& status) noexcept;
// When its content was last written.
timespec modified_time(const struct stat& status) noexcept;
// When its content or its status (owner, mode, links, name) last changed.
timespec changed_time(const struct stat& status) noexcept;

}  // namespace vz::platform
