/*
 * Tells the cap on open files: on macOS the smaller of OPEN_MAX and a kernel setting, elsewhere
 * none.
 */
#include "platform/open_files.hpp"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/syslimits.h>

#include <algorithm>
#endif

namespace vz::platform {

#if defined(__APPLE__)
std::optional<rlim_t> open_files_ceiling() {
    int per_process = 0;
    std::size_t size = sizeof per_process;
    rlim_t ceiling = OPEN_MAX;
    // When the setting cannot be read or is not positive, OPEN_MAX alone stands.
    if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 && per_process > 0)
        ceiling = std::min(ceiling, static_cast<rlim_t>(per_process));
    return ceiling;
}
#else
std::optional<rlim_t> open_files_ceiling() { return std::nullopt; }
#endif

}  // namespace vz::platform
