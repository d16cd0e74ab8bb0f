#pragma once
// The locks the daemon and its commands take turns with. They all live in one
// directory of ours that only root can reach, so no other user can open,
// hold or plant one, and the directories we write files into get nothing of
// ours but the files themselves.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vz::locks {

// On a file system that is there at boot, before the store is mounted.
inline constexpr std::string_view kLockDirectory = "/var/run/veltrane-zivi";
// Our own holders keep a lock for one replacement of a small file.
inline constexpr std::chrono::milliseconds kLockBound{10000};

// Opens the lock file `name` in `directory`, not yet locked. The directory is
// made if missing (its parent must exist) with mode 0700, and must be a
// directory of this user's reached without a link at its last component; it
// is given mode 0700 if it has another. The lock file is created if missing,
// never through a link, and must be a regular file of this user's; it is
// given mode 0600. Throws vz::Error naming the path.
UniqueFd open_lock(const std::filesystem::path& directory, std::string_view name);

// Takes an exclusive flock on `fd`, the lock `path`, waiting at most `bound`;
// a wait is logged. Throws vz::Error (ETIMEDOUT once the bound has passed).
void lock_within(const UniqueFd& fd, const std::filesystem::path& path, std::chrono::milliseconds bound);

// The lock `name` of `directory` (open_lock), taken within `bound` and held
// until the returned descriptor closes.
UniqueFd take_lock(const std::filesystem::path& directory, std::string_view name,
                   std::chrono::milliseconds bound = kLockBound);

}  // namespace vz::locks
