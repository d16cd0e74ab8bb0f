#include "util/directories.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "logging/target.hpp"
#include "util/debug.hpp"

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi::util"};
constexpr mode_t kLockFileMode = 0600;
constexpr std::chrono::milliseconds kLockRetry{20};

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), path.string());
}

}  // namespace

void create_directories(const std::filesystem::path& directory, mode_t mode) {
    if (directory.empty() || directory == directory.root_path()) return;
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), directory.string());
    }
    create_directories(directory.parent_path(), mode);
    if (::mkdir(directory.c_str(), mode) != 0) {
        if (errno == EEXIST) return;
        throw std::system_error(errno, std::generic_category(), directory.string());
    }
    if (::chmod(directory.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), directory.string());
}

UniqueFd lock_directory(const std::filesystem::path& directory, std::chrono::milliseconds bound) {
    const auto path = directory / kWritersLockName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
    if (!fd) fail(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, path);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) fail(EPERM, path);
    if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(fd.get(), kLockFileMode) != 0) fail(errno, path);

    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool waited = false;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail(errno, path);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kLog.error("Gave up waiting for another writer in {}", debug_quoted(directory.native()));
            fail(ETIMEDOUT, path);
        }
        if (!waited) kLog.info("Waiting for another writer in {} to finish", debug_quoted(directory.native()));
        waited = true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
    }
}

}  // namespace vz
