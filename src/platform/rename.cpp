/*
 * Renames through the platform's exclusive call, in which the kernel checks the new name and
 * renames in one step, so nothing can appear there in between.
 */
#include "platform/rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "error/os_error.hpp"

namespace vz::platform {

bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__APPLE__)
    const int renamed = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
    const int renamed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
    if (renamed == 0) return true;
    // A taken name is an expected answer, not an error.
    if (errno == EEXIST) return false;
    throw_os_error(errno, "failed to rename " + from.string() + " to " + to.string());
}

}  // namespace vz::platform
