/*
 * Runs replace_nix_conf on real files in the temporary directory and checks what is left on disk:
 * text, modes, backups and temporaries. The fixture hands each test two cleared paths, one for the
 * configuration and one for the locks, which do not exist until the test or the tested code makes
 * them. kText contains the marker, so a file holding it counts as managed, and the stamp "S" makes
 * nix.conf.S the name of a backup.
 */
#include "nix_conf/nix_conf_file.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "error/error.hpp"

namespace vz::nix_conf {
namespace {

namespace fs = std::filesystem;
const std::string kText = "# VELTRANE NIX CONFIG\nnew\n";

class NixConfFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart; tests within one
        // process share the paths one after another.
        dir_ = fs::temp_directory_path() / ("vz-nix-conf-" + std::to_string(::getpid()));
        locks_ = fs::temp_directory_path() / ("vz-nix-conf-locks-" + std::to_string(::getpid()));
        // Cleared here as well as in TearDown, because a run that was killed may have left files
        // under a process id that is now used again.
        fs::remove_all(dir_);
        fs::remove_all(locks_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        fs::remove_all(locks_);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step looks at it.
    void write(const fs::path& p, const std::string& t) { std::ofstream(p) << t; }
    fs::path dir_;
    fs::path locks_;
};

TEST_F(NixConfFile, CreatesThenNoop) {
    EXPECT_TRUE(replace_nix_conf(dir_ / "etc", kText, "S", locks_));
    EXPECT_EQ(read(dir_ / "etc/nix.conf"), kText);
    // The text already matches, so the call returns before it takes the lock or makes a backup.
    EXPECT_FALSE(replace_nix_conf(dir_ / "etc", kText, "S", locks_));
    EXPECT_FALSE(fs::exists(dir_ / "etc/nix.conf.S"));
}

// A current file is left as it is without the lock, so a directory we may
// not write (a read-only /etc/nix) and a lock we cannot take stop nothing.
// A write leaves nothing of ours beside nix.conf.
TEST_F(NixConfFile, ACurrentFileNeedsNoLockAndAWriteLeavesNothingBeside) {
    fs::create_directories(dir_);
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    // This path leads through nix.conf, a regular file, so no lock can be made there. The
    // unchanged text returns before the lock is needed; the changed text reaches it and throws.
    const fs::path no_lock_here = dir_ / "nix.conf" / "locks";
    EXPECT_FALSE(replace_nix_conf(dir_, kText, "S", no_lock_here));
    EXPECT_THROW(replace_nix_conf(dir_, kText + "more\n", "S", no_lock_here), Error);
    EXPECT_EQ(read(dir_ / "nix.conf"), kText);
}

TEST_F(NixConfFile, ManagedFileReplacedWithoutBackup) {
    fs::create_directories(dir_);
    // The marker counts wherever it stands in the text, so the user's line before it does not lead
    // to a backup.
    write(dir_ / "nix.conf", "user stuff\n# VELTRANE NIX CONFIG");
    write(dir_ / "nix.conf.new", "stale");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
    EXPECT_EQ(read(dir_ / "nix.conf"), kText);
    EXPECT_FALSE(fs::exists(dir_ / "nix.conf.S"));
    EXPECT_FALSE(fs::exists(dir_ / "nix.conf.new"));
}

TEST_F(NixConfFile, ForeignFilesAreBackedUp) {
    // The first two lack the marker. The third has it, but the byte 0xff makes the file invalid
    // UTF-8, so its text counts as empty and the marker is not found.
    for (const std::string foreign : {"", "substituters = x\n", "\xff# VELTRANE NIX CONFIG"}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(dir_ / "nix.conf", foreign);
        EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
        EXPECT_EQ(read(dir_ / "nix.conf.S"), foreign);
        EXPECT_EQ(read(dir_ / "nix.conf"), kText);
    }
    fs::remove_all(dir_);
    // A directory cannot get a second name by a hard link, so this one is moved to the backup
    // name.
    fs::create_directories(dir_ / "nix.conf");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
    EXPECT_TRUE(fs::is_directory(dir_ / "nix.conf.S"));
}

TEST_F(NixConfFile, Links) {
    // Normalising the path joins the double slash but keeps a trailing one, which is why the code
    // compares against both forms.
    for (const std::string static_target : {"/etc/static/nix/nix.conf", "/etc//static/nix/nix.conf", "/etc/static/nix/nix.conf/"}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::create_symlink(static_target, dir_ / "nix.conf");
        EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
        // symlink_status looks at the link itself; a plain exists would follow a dangling link and
        // report that nothing is there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nix.conf.S")));
        EXPECT_FALSE(fs::is_symlink(dir_ / "nix.conf"));
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(dir_ / "managed", kText);
    // The file behind the link already holds kText, yet the link is still replaced, because only a
    // regular file counts as current. The backup is the link itself, and its target keeps its
    // text.
    fs::create_symlink(dir_ / "managed", dir_ / "nix.conf");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
    EXPECT_TRUE(fs::is_symlink(dir_ / "nix.conf.S"));
    EXPECT_EQ(read(dir_ / "managed"), kText);
}

TEST_F(NixConfFile, ALeftoverLinkAsTemporaryIsRemovedNotWrittenThrough) {
    fs::create_directories(dir_);
    write(dir_ / "victim", "keep");
    // Writing through the link would change the first target and create the second; both are
    // checked after the loop.
    for (const fs::path& target : {dir_ / "victim", dir_ / "missing"}) {
        // Without this the second round would find nix.conf current and return before it removes
        // any leftovers.
        fs::remove(dir_ / "nix.conf");
        fs::create_symlink(target, dir_ / "nix.conf.new");
        EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_)) << target;
        EXPECT_EQ(read(dir_ / "nix.conf"), kText);
        EXPECT_FALSE(fs::is_symlink(dir_ / "nix.conf"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nix.conf.new")));
    }
    EXPECT_EQ(read(dir_ / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Uses EXPECT, since the bare return inside ASSERT does not compile in a function with a result.
// The mask drops the file type and keeps the permission bits.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Whatever the file-creation mask, every user may read nix.conf and only root
// may change it; a directory it creates is 0755.
TEST_F(NixConfFile, ModesDoNotDependOnTheUmask) {
    // mkostemp creates the file as 0600, so the expected 0644 shows that the mode is set
    // explicitly. For the directory, a mask of 077 would turn a requested 0755 into 0700.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        fs::remove_all(dir_);
        const mode_t before = ::umask(mask);
        // The mask belongs to the whole process, so the result is kept and the mask put back
        // before anything is checked.
        const bool written = replace_nix_conf(dir_ / "etc", kText, "S", locks_);
        ::umask(before);
        EXPECT_TRUE(written);
        EXPECT_EQ(mode_of(dir_ / "etc/nix.conf"), 0644u) << mask;
        EXPECT_EQ(mode_of(dir_ / "etc"), 0755u) << mask;
    }
}

// A backup is a second name: nix.conf itself is never moved away.
TEST_F(NixConfFile, TheBackupLeavesTheOldFileInPlaceUntilReplaced) {
    fs::create_directories(dir_);
    write(dir_ / "nix.conf", "substituters = x\n");
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "nix.conf").c_str(), &before), 0);
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
    struct stat backup {};
    ASSERT_EQ(::stat((dir_ / "nix.conf.S").c_str(), &backup), 0);
    // The same inode number shows that the backup is the old file under another name and not a
    // copy.
    EXPECT_EQ(backup.st_ino, before.st_ino);
    EXPECT_EQ(read(dir_ / "nix.conf.S"), "substituters = x\n");
    EXPECT_EQ(read(dir_ / "nix.conf"), kText);
}

TEST_F(NixConfFile, LeftoverTemporariesOfEarlierWritersAreRemoved) {
    fs::create_directories(dir_);
    // Both shapes of leftover: the bare prefix, and the prefix with a dot and six characters, 12 +
    // 7 = 19 in all. The name ending in ".keep-me" has 20 characters and so stays.
    for (const char* name : {"nix.conf.new", "nix.conf.new.a1B2c3"}) write(dir_ / name, "stale");
    write(dir_ / "nix.conf.new.keep-me", "not ours");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S", locks_));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    // A directory is listed in no particular order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"nix.conf", "nix.conf.new.keep-me"}));
}

// A write that fails half way (here the file-size limit stands in for a full
// disk) leaves no temporary file behind, and nix.conf as it was.
TEST_F(NixConfFile, AFailedWriteLeavesNoTemporary) {
    fs::create_directories(dir_);
    write(dir_ / "nix.conf", "# VELTRANE NIX CONFIG\nold\n");
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // write fails with EFBIG instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // The first write stores 4 of the 26 bytes and the next one fails, so the error comes with the
    // temporary half written. Only the soft limit is lowered, so it can be raised again.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        replace_nix_conf(dir_, kText, "S", locks_);
        ADD_FAILURE() << "wrote past the file size limit";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "failed to update a veltrane nix.conf.new with latest config");
        // The rest of the temporary's name is random, so the text is matched only up to the dot.
        EXPECT_NE(e.alternate().find(": failed to write " + (dir_ / "nix.conf.new.").string()), std::string::npos)
            << e.alternate();
        const auto* cause = e.find<std::system_error>();
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code(), std::errc::file_too_large);
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"nix.conf"}));
    EXPECT_EQ(read(dir_ / "nix.conf"), "# VELTRANE NIX CONFIG\nold\n");
}

// The directory cannot be made: the report says so over the directory that
// failed and its errno.
TEST_F(NixConfFile, AMissingDirectoryThatCannotBeMadeNamesIt) {
    // The parent is a regular file, so making "nix" below it fails with ENOTDIR.
    write(dir_, "a file where the directory belongs");
    try {
        replace_nix_conf(dir_ / "nix", kText, "S", locks_);
        ADD_FAILURE() << "wrote below a file";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), "failed to ensure nix conf directory existence: failed to create the directory " +
                                     dir_.string() + ": " + std::generic_category().message(ENOTDIR));
        const auto* cause = e.find<std::system_error>();
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code(), std::errc::not_a_directory);
    }
    fs::remove(dir_);
}

// Two writers at once over a hand-written file, with a reader looking all the
// while: nix.conf is there at every look and ends whole.
TEST_F(NixConfFile, WritersAtOnceNeverLoseTheFile) {
    fs::create_directories(dir_);
    // There before the reader starts looking.
    write(dir_ / "nix.conf", "substituters = x\n");
    // Both are atomic because the looker thread uses them while this thread runs the rounds.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread looker([&] {
        while (!done) {
            struct stat status {};
            if (::lstat((dir_ / "nix.conf").c_str(), &status) != 0) ++missing;
        }
    });
    for (int round = 0; round < 30; ++round) {
        write(dir_ / "hand", "substituters = x\n");
        // Each round puts the hand-written file back by a rename, which replaces nix.conf in one
        // step; removing or rewriting it in place would let the looker see a gap or let a writer
        // see half a text.
        fs::rename(dir_ / "hand", dir_ / "nix.conf");
        std::atomic<int> failures{0};
        // An exception that leaves a thread's function ends the program, so failures are counted
        // here and checked after the joins.
        auto writer = [&](std::string stamp) {
            try {
                replace_nix_conf(dir_, kText, stamp, locks_);
            } catch (const Error&) {
                ++failures;
            }
        };
        // Stamps differ by writer and by round, since making a backup fails when its name is
        // already taken by an earlier one. Whichever writer gets the lock second finds the new
        // text and writes nothing.
        std::thread first(writer, "A" + std::to_string(round));
        std::thread second(writer, "B" + std::to_string(round));
        first.join();
        second.join();
        EXPECT_EQ(failures, 0) << round;
        EXPECT_EQ(read(dir_ / "nix.conf"), kText) << round;
    }
    done = true;
    // Joined before the count is read, so the looker's last look is included.
    looker.join();
    EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace vz::nix_conf
