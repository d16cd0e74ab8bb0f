/*
 * Tests the locks on a real file system inside a scratch directory. They cover the modes given to
 * new and existing directories, the bounded wait, and the refusal of links, wrong file types and
 * foreign owners. Refusal tests also check for side effects, since an error that came after
 * changing the target would be too late.
 */
#include "locks/lock_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

namespace vz::locks {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link is not followed to its target's mode. A path that cannot be examined
// gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// `dir_` is only a path at first; each test either lets take_lock create it or puts something
// there. It is built from `scratch_`, which must therefore be declared before it.
class Locks : public ::testing::Test {
protected:
    test::ScratchDir scratch_{"vz-locks"};
    fs::path dir_ = scratch_.path() / "locks";
};

// The directory is made private whatever the umask, the lock file too, and
// a second holder waits no longer than its bound.
TEST_F(Locks, APrivateDirectoryOfPrivateLocksWhoseWaitIsBounded) {
    // With no umask, no permission bits are stripped on creation, so the modes seen below come
    // from the locking code alone. The old mask is restored at once because it belongs to the
    // whole process.
    const mode_t old_mask = ::umask(0);
    UniqueFd held = take_lock(dir_, "thing.lock");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(dir_ / "thing.lock"), 0600u);
    try {
        // An flock belongs to the open file description, so a second open conflicts even within
        // the same process and no child process is needed.
        take_lock(dir_, "thing.lock", std::chrono::milliseconds(100));
        ADD_FAILURE() << "the lock was taken twice";
    } catch (const Error& e) {
        const auto* failure = e.find<std::system_error>();
        ASSERT_NE(failure, nullptr) << e.display();
        EXPECT_EQ(failure->code().value(), ETIMEDOUT);
    }
    EXPECT_TRUE(take_lock(dir_, "other.lock", std::chrono::milliseconds(100))) << "locks of other names are apart";
    // Closing the descriptor releases the lock; the file stays behind and is locked again below.
    held.reset();
    EXPECT_TRUE(take_lock(dir_, "thing.lock", std::chrono::milliseconds(100)));
}

TEST_F(Locks, AnExistingDirectoryIsMadePrivate) {
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0755));
    take_lock(dir_, "thing.lock");
    EXPECT_EQ(mode_of(dir_), 0700u);
}

// What someone put where the directory or a lock file goes is refused, and
// what it leads to keeps its mode.
TEST_F(Locks, WhatWasPlantedIsRefusedAndLeftAlone) {
    const fs::path victim = scratch_.path() / "victim";
    const fs::path victim_dir = scratch_.path() / "victim-dir";
    // Each entry plants one kind of obstacle. They are refused at different points: links and a
    // plain file by the opens, the hard link by the link count.
    const std::vector<std::pair<std::string, std::function<void()>>> plants = {
        {"a link in place of the directory", [&] { fs::create_directory_symlink(victim_dir, dir_); }},
        {"a file in place of the directory", [&] { std::ofstream(dir_) << ""; }},
        {"a link in place of the lock", [&] {
             fs::create_directory(dir_);
             fs::create_symlink(victim, dir_ / "thing.lock");
         }},
        {"a hard link in place of the lock", [&] {
             fs::create_directory(dir_);
             fs::create_hard_link(victim, dir_ / "thing.lock");
         }},
        {"a directory in place of the lock", [&] { fs::create_directories(dir_ / "thing.lock"); }},
    };
    for (const auto& [name, plant] : plants) {
        // Each round starts afresh. Removing `dir_` removes a planted link itself, not the
        // directory it leads to.
        fs::remove_all(dir_);
        fs::remove_all(victim_dir);
        fs::create_directory(victim_dir);
        // 0755 differs from both 0700 and 0600, so a mode change that reached a victim through a
        // link would show.
        fs::permissions(victim_dir, fs::perms(0755));
        std::ofstream(victim) << "";
        fs::permissions(victim, fs::perms(0755));
        plant();
        EXPECT_THROW(take_lock(dir_, "thing.lock"), Error) << name;
        EXPECT_EQ(mode_of(victim), 0755u) << name;
        EXPECT_EQ(mode_of(victim_dir), 0755u) << name;
        // A lock file here would mean the directory link had been followed.
        EXPECT_FALSE(fs::exists(victim_dir / "thing.lock")) << name;
    }
}

TEST_F(Locks, ADirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
    fs::create_directory(dir_);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_THROW(take_lock(dir_, "thing.lock"), Error);
    // The owner check comes before the lock file is opened, so nothing may have been created
    // inside.
    EXPECT_FALSE(fs::exists(dir_ / "thing.lock"));
}

}  // namespace
}  // namespace vz::locks
