/*
 * Takes an exclusive flock on the daemon's lock file and hands the open descriptor to the caller,
 * whose ownership of it is the lock.
 */
#include "command/start_nix_daemon/instance_lock.hpp"

#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "locks/lock_directory.hpp"

namespace vz::command {

UniqueFd lock_daemon_instance(const std::filesystem::path& lock_dir) {
    UniqueFd fd = locks::open_lock(lock_dir, kDaemonLockName);
    const auto path = lock_dir / kDaemonLockName;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. A call interrupted by a signal
    // (EINTR) is simply tried again.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw Error(fmt::format("Another veltrane-zivi daemon is running: {} is locked", path.string()));
        if (errno != EINTR)
            throw_os_error(errno, fmt::format("failed to lock {}", path.string()));
    }
    return fd;
}

}  // namespace vz::command
