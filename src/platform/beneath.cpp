/*
 * Turns a relative path into a descriptor without following a symbolic link or leaving the
 * starting directory. On Linux one openat2 call leaves both rules to the kernel; if that call does
 * not exist, and on other systems, the path is walked by steps, each name opened relative to the
 * descriptor of the step before. Failures come back as -1 with the cause in errno.
 */
#include "platform/beneath.hpp"

#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>

namespace vz::platform {

#if defined(O_PATH)
const int kDirectoryHandle = O_PATH | O_DIRECTORY;
#elif defined(O_SEARCH)
const int kDirectoryHandle = O_SEARCH | O_DIRECTORY;
#else
const int kDirectoryHandle = O_RDONLY | O_DIRECTORY;
#endif

namespace {

// Opens `name` in `at`; a symbolic link in its place is ELOOP, also where
// a directory was asked for.
int open_retrying(int at, const char* name, int flags) {
    for (;;) {
        const int fd = ::openat(at, name, flags, 0);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        // The fstatat below can overwrite errno, so the cause is kept first.
        const int error = errno;
        struct stat status {};
        // With O_DIRECTORY and O_NOFOLLOW together a link can fail as ENOTDIR, just as a plain
        // file does; looking at the entry itself tells the two apart.
        const bool link = error == ENOTDIR && ::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(status.st_mode);
        errno = link ? ELOOP : error;
        return -1;
    }
}

}  // namespace

int open_beneath_by_steps(int at, const std::filesystem::path& relative, int flags) {
    if (relative.empty() || relative.is_absolute()) {
        errno = relative.empty() ? ENOENT : EXDEV;
        return -1;
    }
    std::filesystem::path parts;
    for (const auto& part : relative) {
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        // Dropping "." and empty parts leaves only names to open: "dir/./file" becomes "dir",
        // "file".
        if (part != "." && !part.empty()) parts /= part;
    }
    // "." (or "./."): the directory `at` itself, as openat2 has it.
    if (parts.empty()) return open_retrying(at, ".", flags | O_NOFOLLOW | O_CLOEXEC);
    UniqueFd directory;
    int current = at;
    // `parts` is not empty here, so `last` is valid. For "a/b/c" the loop opens "a" and "b" as
    // directories, and only "c" gets the caller's flags.
    auto last = parts.end();
    --last;
    for (auto part = parts.begin(); part != last; ++part) {
        const int next = open_retrying(current, part->c_str(), kDirectoryHandle | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        // Only intermediate directories are owned here; `at` is never put into `directory`, so it
        // stays open for the caller.
        directory.reset(next);
        current = next;
    }
    return open_retrying(current, last->c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

int open_beneath(int at, const std::filesystem::path& relative, int flags) {
#if defined(__linux__)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const auto fd = static_cast<int>(::syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how));
        if (fd >= 0) return fd;
        // EAGAIN: a rename raced with the lookup.
        if (errno == EINTR || errno == EAGAIN) continue;
        // Only a kernel without the call leads to the steps; any other error is the answer for
        // this path.
        if (errno == ENOSYS) break;
        return -1;
    }
#endif
    return open_beneath_by_steps(at, relative, flags);
}

}  // namespace vz::platform
