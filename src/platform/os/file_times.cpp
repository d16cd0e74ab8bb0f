/*
 * Reads single times out of a stat, with one set of functions per platform because the member
 * names differ.
 */
#include "platform/os/file_times.hpp"

namespace vz::platform {

#if defined(__APPLE__)
timespec accessed_time(const struct stat& status) noexcept { return status.st_atimespec; }
timespec modified_time(const struct stat& status) noexcept { return status.st_mtimespec; }
timespec changed_time(const struct stat& status) noexcept { return status.st_ctimespec; }
#else
timespec accessed_time(const struct stat& status) noexcept { return status.st_atim; }
timespec modified_time(const struct stat& status) noexcept { return status.st_mtim; }
// The system sets this time itself; utimensat cannot choose it.
timespec changed_time(const struct stat& status) noexcept { return status.st_ctim; }
#endif

}  // namespace vz::platform
