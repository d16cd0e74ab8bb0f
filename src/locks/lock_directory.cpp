/*
 * Opens private lock files and takes exclusive flocks on them with a bounded wait. The directory
 * is opened and checked first, then the lock file is opened relative to that descriptor and
 * checked in turn, and only then is the lock attempted. Checks and mode changes work on open
 * descriptors, so they apply to the very object that gets locked, whatever happens to its path
 * meanwhile.
 */
#include "locks/lock_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "util/debug.hpp"

namespace vz::locks {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::locks"};
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr std::chrono::milliseconds kRetry{20};

[[noreturn]] void fail(int error, const fs::path& path) {
    throw_os_error(error, fmt::format("failed to lock {}", path.string()));
}

// Checks what `fd` (opened as `path`) is, and gives it `mode`.
void make_private(const UniqueFd& fd, const fs::path& path, mode_t type, mode_t mode) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail(errno, path);
    if ((status.st_mode & S_IFMT) != type || status.st_uid != ::geteuid()) fail(EPERM, path);
    // A second hard link means the file is also reachable under another name. It is refused before
    // the fchmod below could change that other file's mode.
    if (type == S_IFREG && status.st_nlink != 1) fail(EPERM, path);
    if ((status.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) fail(errno, path);
}

UniqueFd open_directory(const fs::path& directory) {
    // An existing entry is no failure here; the open and make_private below decide whether it is
    // acceptable.
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) fail(errno, directory);
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(errno, directory);
    make_private(fd, directory, S_IFDIR, kDirectoryMode);
    return fd;
}

}  // namespace

UniqueFd open_lock(const fs::path& directory, std::string_view name) {
    const UniqueFd parent = open_directory(directory);
    const fs::path path = directory / name;
    // Resolved against the checked directory's descriptor, so swapping the directory's path in
    // between cannot redirect it.
    UniqueFd fd(::openat(parent.get(), std::string(name).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
    if (!fd) fail(errno, path);
    make_private(fd, path, S_IFREG, kLockFileMode);
    return fd;
}

// Polls with a non-blocking flock, because a blocking one has no time limit. The first attempt
// comes before the deadline is looked at, so a free lock is taken even with a bound of zero.
void lock_within(const UniqueFd& fd, const fs::path& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool waited = false;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail(errno, path);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kLog.error("Gave up waiting for another process to release {}", debug_quoted(path.native()));
            fail(ETIMEDOUT, path);
        }
        if (!waited) kLog.info("Waiting for another process to release {}", debug_quoted(path.native()));
        waited = true;
        // The sleep is cut to the time left, so one last attempt falls at about the deadline: with
        // a bound of 50 ms, tries come near 0, 20, 40 and 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
    }
}

UniqueFd take_lock(const fs::path& directory, std::string_view name, std::chrono::milliseconds bound) {
    UniqueFd fd = open_lock(directory, name);
    lock_within(fd, directory / name, bound);
    return fd;
}

}  // namespace vz::locks
