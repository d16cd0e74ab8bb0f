/*
 * Picks the access and modification times out of a stat under each platform's member names.
 */
#include "platform/file_times.hpp"

namespace vz::platform {

std::array<timespec, 2> file_times(const struct stat& status) {
#if defined(__APPLE__)
    return {status.st_atimespec, status.st_mtimespec};
#else
    return {status.st_atim, status.st_mtim};
#endif
}

}  // namespace vz::platform
