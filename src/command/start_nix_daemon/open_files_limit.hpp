#pragma once
// The daemon's share of descriptors: as many as the system lets it have.

#include <sys/resource.h>

namespace vz::command {

// Raises the soft limit of open files to the hard limit, logging the change;
// a refusal is logged and leaves the limit as it was. Returns the soft limit
// in force afterwards.
rlim_t raise_open_files_limit();

}  // namespace vz::command
