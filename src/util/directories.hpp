#pragma once
// Creating a directory and its missing ancestors with a chosen mode; taking
// turns with other writers in one directory.

#include <sys/types.h>

#include <filesystem>

#include "util/unique_fd.hpp"

namespace vz {

// Like `mkdir -p`, but every directory it creates gets exactly `mode`
// (whatever the file-creation mask). Existing directories are left as they
// are. Throws std::system_error with the errno of the failing step.
void create_directories(const std::filesystem::path& directory, mode_t mode);

// Waits for and takes an exclusive lock on the directory itself (flock), held
// until the returned descriptor closes. Writers that replace files in the
// directory through temporary files take turns this way, so one may remove
// the leftovers of another that stopped half way. Throws std::system_error.
UniqueFd lock_directory(const std::filesystem::path& directory);

}  // namespace vz
