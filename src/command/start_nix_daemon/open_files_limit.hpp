#pragma once
// The daemon's share of descriptors: as many as the system lets it have.

#include <sys/resource.h>

#include <optional>

namespace vz::command {

// The soft limit to raise `current` to: its hard limit, bounded by the
// system's `ceiling` where it has one; none when that would not raise it
// (a limit is never lowered).
std::optional<rlim_t> raised_open_files_limit(const struct rlimit& current, std::optional<rlim_t> ceiling);

// Raises the soft limit of open files as far as the system accepts, logging
// the change; a refusal is logged and leaves the limit as it was. Returns the
// soft limit in force afterwards.
rlim_t raise_open_files_limit();

}  // namespace vz::command
