/*
 * Runs directory creation and the ownership check against the real file system, in temporary
 * directories. outcome_of turns a thrown failure into an errno and a message that can be compared.
 * When the tests run as root, error_as_nobody makes the same call in a forked child that has given
 * up its privileges, because root passes ordinary permission checks.
 */
#include "util/directories.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

TEST(CreateDirectories, GivesCreatedDirectoriesTheModeWhateverTheMask) {
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier run with
    // the same id may have left.
    const auto base = fs::temp_directory_path() / ("vz-dirs-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    // 0700 differs from the mode requested below, so a chmod of an existing directory would show
    // up in the last check.
    fs::permissions(base, fs::perms(0700));
    // The umask belongs to the whole process, so it is put back right after the call. Under 077 a
    // plain mkdir with 0755 would give 0700.
    const mode_t old_mask = ::umask(077);
    create_directories(base / "a" / "b", 0755);
    ::umask(old_mask);
    for (const auto& dir : {base / "a", base / "a" / "b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    EXPECT_EQ(fs::status(base).permissions(), fs::perms(0700)) << "existing directories are left alone";
    fs::remove_all(base);
}

// How create_directories fails: the errno and the whole message, "" when it
// does not.
struct Outcome {
    // 0 means no failure, and -1 an Error with no std::system_error beneath it.
    int error = 0;
    std::string message;
};

Outcome outcome_of(const fs::path& directory) {
    try {
        create_directories(directory, 0755);
        return {};
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        return {cause ? cause->code().value() : -1, e.alternate()};
    }
}

// The outcome as another user (nobody) when this is root, who may write
// anywhere: the child reports the errno as its exit status.
int error_as_nobody(const fs::path& directory) {
    if (::geteuid() != 0) return outcome_of(directory).error;
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. 255
        // marks a child that could not switch user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        ::_exit(outcome_of(directory).error);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A failure is a report naming the directory of the step that failed, with
// its errno reachable beneath; what is there already is no failure.
TEST(CreateDirectories, AFailureNamesTheDirectoryAndKeepsItsErrno) {
    test::ScratchDir scratch("vz-dirs");
    const fs::path base = scratch.path();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    std::ofstream(base / "file") << "";
    // The link names itself, so resolving any path through it fails with ELOOP.
    fs::create_symlink("loop", base / "loop");
    fs::create_directories(base / "there");
    const std::string too_long(NAME_MAX + 1, 'n');
    struct Case {
        fs::path directory;
        int error;
        fs::path named;
    };
    // For "file/below" the recursion reaches "file", which exists but is no directory, so "file"
    // is named. For "loop/below", mkdir of "loop" gives EEXIST because the link itself is there,
    // which counts as done; the next mkdir, of "loop/below", then fails with ELOOP and is the one
    // named.
    for (const auto& c : {Case{base / "there", 0, {}},
                          Case{base / "file", ENOTDIR, base / "file"},
                          Case{base / "file" / "below", ENOTDIR, base / "file"},
                          Case{base / "loop" / "below", ELOOP, base / "loop" / "below"},
                          Case{base / too_long, ENAMETOOLONG, base / too_long}}) {
        const Outcome got = outcome_of(c.directory);
        EXPECT_EQ(got.error, c.error) << c.directory;
        if (c.error == 0) continue;
        EXPECT_EQ(got.message, "failed to create the directory " + c.named.string() + ": " +
                                   std::generic_category().message(c.error));
    }
    EXPECT_EQ(error_as_nobody(base / "theirs"), EACCES) << "a directory only root may write";
    EXPECT_FALSE(fs::exists(base / "theirs"));
}

TEST(IsOwnDirectory, OnlyADirectoryOfTheRealUser) {
    const auto base = fs::temp_directory_path() / ("vz-own-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    EXPECT_TRUE(is_own_directory(base));
    EXPECT_FALSE(is_own_directory(base / "missing"));
    // Giving a directory to another user takes root, so this part is skipped otherwise. 1000
    // merely has to differ from root's id 0.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(base.c_str(), 1000, 1000), 0);
        EXPECT_FALSE(is_own_directory(base)) << "a home that root keeps of a user's";
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace vz
