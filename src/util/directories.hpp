#pragma once
// Creating a directory and its missing ancestors with a chosen mode.

#include <sys/types.h>

#include <filesystem>

namespace vz {

// Like `mkdir -p`, but every directory it creates gets exactly `mode`
// (whatever the file-creation mask). Existing directories are left as they
// are. Throws std::system_error with the errno of the failing step.
void create_directories(const std::filesystem::path& directory, mode_t mode);

}  // namespace vz
