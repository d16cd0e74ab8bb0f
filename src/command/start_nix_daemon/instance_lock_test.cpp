/*
 * Checks the daemon lock's file mode, its refusal of a second holder and its release.
 */
#include "command/start_nix_daemon/instance_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

namespace vz::command {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndFreeOnceReleased) {
    vz::test::ScratchDir dir("vz-instance-lock");
    const auto locks = dir.path() / "locks";
    const auto path = locks / "daemon.lock";
    // The narrow umask covers only the creation of the file and is put back straight after.
    const mode_t old_mask = ::umask(077);
    std::optional<UniqueFd> first(lock_daemon_instance(locks));
    ::umask(old_mask);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    try {
        // flock() locks belong to the open file, not the process, so a second open within this
        // same test conflicts like another daemon.
        lock_daemon_instance(locks);
        FAIL() << "a second holder";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Another veltrane-zivi daemon is running: " + path.string() + " is locked");
    }
    // Closing the descriptor frees the lock; the file itself may stay.
    first.reset();
    EXPECT_TRUE(lock_daemon_instance(locks));
}

}  // namespace
}  // namespace vz::command
