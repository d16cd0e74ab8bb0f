#pragma once
// Creating a directory and its missing ancestors with a chosen mode; taking
// turns with other writers in one directory.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vz {

// Like `mkdir -p`, but every directory it creates gets exactly `mode`
// (whatever the file-creation mask). Existing directories are left as they
// are. Throws std::system_error with the errno of the failing step.
void create_directories(const std::filesystem::path& directory, mode_t mode);

// The file in a directory that its writers take turns on. It is private to
// its owner (0600), so no other user can open it, let alone lock it.
inline constexpr std::string_view kWritersLockName = ".veltrane-zivi.lock";
// Our own writers hold the lock for one replacement of a small file.
inline constexpr std::chrono::milliseconds kWritersLockBound{10000};

// Takes the writers' lock of `directory` (its file kWritersLockName, created
// if missing), held until the returned descriptor closes. Writers that
// replace files in the directory through temporary files take turns this
// way, so one may remove the leftovers of another that stopped half way. A
// wait is logged and lasts at most `bound`. Throws std::system_error:
// ETIMEDOUT when the bound passed, EPERM when the lock file is not a regular
// file of this user's.
UniqueFd lock_directory(const std::filesystem::path& directory,
                        std::chrono::milliseconds bound = kWritersLockBound);

}  // namespace vz
