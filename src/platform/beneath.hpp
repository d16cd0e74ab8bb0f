#pragma once
// Opening a path beneath a directory we hold open, never through a symbolic
// link in any component and never out of the directory.

#include <filesystem>

namespace vz::platform {

// The flags of a descriptor that only names a directory to open paths
// beneath: O_PATH here, which needs no read permission on the directory.
// macOS has no O_PATH; there it is O_SEARCH where the SDK has it, else
// O_RDONLY.
extern const int kDirectoryHandle;

// Opens `relative` beneath the directory open as `at`, with `flags` and
// O_CLOEXEC and O_NOFOLLOW added. Returns the descriptor, or -1 with errno
// set: ELOOP or EXDEV when a component, the last one included, is a
// symbolic link or the path leads out of the directory (an absolute path or
// ".."), ENOENT or ENOTDIR when it does not exist. Here this is openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or open_beneath_by_steps where
// the kernel refuses openat2; macOS has no openat2 and always takes the
// steps.
int open_beneath(int at, const std::filesystem::path& relative, int flags);

// The same, one component at a time, each directory opened with O_NOFOLLOW
// beneath the one before; ".." is refused.
int open_beneath_by_steps(int at, const std::filesystem::path& relative, int flags);

}  // namespace vz::platform
