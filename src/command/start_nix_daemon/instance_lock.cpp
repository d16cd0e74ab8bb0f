#include "command/start_nix_daemon/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/directories.hpp"

namespace vz::command {
namespace {

// Only root can open it, so only a daemon can hold it.
constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kDirectoryMode = 0755;

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw Error::from(std::system_error(error, std::generic_category()))
        .context(fmt::format("failed to lock {}", path.string()));
}

}  // namespace

UniqueFd lock_daemon_instance(const std::filesystem::path& path) {
    try {
        create_directories(path.parent_path(), kDirectoryMode);
    } catch (const std::system_error& e) {
        fail(e.code().value(), path);
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
    if (!fd) fail(errno, path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail(errno, path);
    if (!S_ISREG(status.st_mode)) fail(EINVAL, path);
    if (::fchmod(fd.get(), kLockFileMode) != 0) fail(errno, path);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw Error(fmt::format("Another veltrane-zivi daemon is running: {} is locked", path.string()));
        if (errno != EINTR) fail(errno, path);
    }
    return fd;
}

}  // namespace vz::command
