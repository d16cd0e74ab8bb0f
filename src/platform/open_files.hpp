#pragma once
// How many files a process may have open on this platform beyond what its
// hard limit says.

#include <sys/resource.h>

#include <optional>

namespace vz::platform {

// The largest soft limit of open files the system accepts whatever the hard
// limit, or none when the hard limit itself is accepted. macOS refuses
// RLIM_INFINITY (its usual hard limit) and anything above OPEN_MAX or
// kern.maxfilesperproc; Linux takes the hard limit as it is.
std::optional<rlim_t> open_files_ceiling();

}  // namespace vz::platform
