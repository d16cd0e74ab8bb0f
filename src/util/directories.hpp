#pragma once
// Creating a directory and its missing ancestors with a chosen mode, and
// whether a directory is the running user's own.

#include <sys/types.h>

#include <filesystem>

namespace vz {

// Like `mkdir -p`, but every directory it creates gets exactly `mode`
// (whatever the file-creation mask). Existing directories are left as they
// are. A failure throws a report naming the directory of the failing step,
// caused by its errno (a std::system_error, which find<>() reaches).
void create_directories(const std::filesystem::path& directory, mode_t mode);

// Whether `directory` is there and owned by the process's real user: the
// HOME that root keeps of a user's (sudo, su -m) is not, and nothing of
// root's is made there.
bool is_own_directory(const std::filesystem::path& directory);

}  // namespace vz
