/*
 * Exercises the atomic writers, the leftover cleanup and the private-file opener on a real scratch
 * directory. Tests prepare files, links or directories there, make the call, then check content,
 * permission bits and the number of entries, the last showing that no temporary was left behind.
 * The cleanup tests plant names and file kinds close to what the writer makes, to pin down what
 * must survive. One check depends on running as root and is skipped otherwise.
 */
#include "util/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:

    // A missing file gives the empty string, so an empty result alone does not prove that the file
    // exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // lstat reports on the entry itself, even if it is a link; the mask drops the file type and
    // keeps the permission, set-id and sticky bits.
    static mode_t mode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }
    // Counts hidden names too, so a forgotten ".NAME.tmp.XXXXXX" shows up; subdirectories count as
    // one and are not entered.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    // Declared first because dir_ is initialised from it.
    vz::test::ScratchDir scratch_{"vz-atomic"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(AtomicFile, ReplacesContentWithTheGivenModeAndLeavesNoTemporary) {
    const auto target = dir_ / "nix.conf";
    { std::ofstream(target) << "old"; }
    write_file_atomically(target, "new content\n", 0644);
    EXPECT_EQ(read(target), "new content\n");
    EXPECT_EQ(mode_of(target), 0644u);
    // Going from 0644 to 0600 shows that the mode comes from the argument and is not carried over
    // from the file being replaced.
    write_file_atomically(target, "secret", 0600);
    EXPECT_EQ(read(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, FixedTemporaryNameReplacesAStaleFileOrLink) {
    const auto target = dir_ / "nix.conf";
    const auto temporary = dir_ / "nix.conf.new";
    const auto elsewhere = dir_ / "elsewhere";
    { std::ofstream(elsewhere) << "untouched"; }
    // The stale name is a link to another file: a writer that followed it would put "fresh" into
    // `elsewhere`.
    fs::create_symlink(elsewhere, temporary);
    write_file_atomically(target, "fresh", 0644, temporary);
    EXPECT_EQ(read(target), "fresh");
    EXPECT_FALSE(fs::symlink_status(target).type() == fs::file_type::symlink);
    EXPECT_EQ(read(elsewhere), "untouched");
    // symlink_status looks at the name itself; a plain exists() would follow a link and could miss
    // a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

    { std::ofstream(temporary) << "stale partial text"; }
    write_file_atomically(target, "second", 0644, temporary);
    EXPECT_EQ(read(target), "second");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFile, FailureRemovesTheTemporaryAndKeepsTheTarget) {
    // The target is a non-empty directory, so the final rename fails.
    const auto target = dir_ / "occupied";
    // A regular file cannot be renamed over a directory, so writing, setting the mode and flushing
    // succeed and just the last step fails.
    fs::create_directory(target);
    { std::ofstream(target / "inside") << "x"; }
    EXPECT_THROW(write_file_atomically(target, "text", 0644), Error);
    EXPECT_THROW(write_file_atomically(target, "text", 0644, dir_ / "occupied.new"), Error);
    // The one entry is `occupied` itself, so both the unique and the fixed temporary are gone.
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(target));

    // Refused because the two parents differ, before any file is created; the next line fails
    // earlier still in the writing, as no temporary can be made in a missing directory.
    EXPECT_THROW(write_file_atomically(dir_ / "a", "text", 0644, dir_ / "sub" / "a.new"), Error);
    EXPECT_THROW(write_file_atomically(dir_ / "missing" / "a", "text", 0644), Error);
}

TEST_F(AtomicFile, LeftoversOfTheUniqueNameWriterAreRemovedAndNothingElse) {
    // The shortest case, ".x.tmp.000000", has a name of one character and a suffix of digits
    // alone.
    const char* leftovers[] = {".auth_state.json.tmp.a1B2c3", ".binding.tmp.XyZ789", ".x.tmp.000000"};
    // Each breaks the pattern somewhere: no infix, a suffix of three or seven characters, no name
    // before the infix, no leading dot, or a hyphen in the suffix.
    const char* others[] = {"binding", ".binding.tmp.abc", ".tmp.abcdef", "binding.tmp.abcdef", ".b.tmp.ab-def",
                            ".b.tmp.abcdefg", "token.tmp"};
    for (const char* name : leftovers) std::ofstream(dir_ / name) << "secret";
    for (const char* name : others) std::ofstream(dir_ / name) << "kept";
    remove_atomic_leftovers(dir_);
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const char* name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(entries(), std::size(others)) << "nothing of the writer's own is left";
    EXPECT_NO_THROW(remove_atomic_leftovers(dir_ / "missing"));
}

// In a directory others write too, only the leftovers of the one target go,
// and only what the writer makes: what someone put there under such a name
// (a link, a second name of a file, a file of theirs) stays, and so does
// what it leads to.
TEST_F(AtomicFile, LeftoversOfOneTargetGoAndWhatOthersPutThereStays) {
    // The target itself is never created: the cleanup needs just its name and directory.
    const auto target = dir_ / "veltrane-zivi";
    const auto victim = dir_ / "victim";
    { std::ofstream(victim) << "keep"; }
    { std::ofstream(dir_ / ".veltrane-zivi.tmp.a1B2c3") << "ours"; }
    { std::ofstream(dir_ / ".other-tool.tmp.a1B2c3") << "another program's"; }
    // "link00", "hard00" and "dir000" are valid six-character suffixes, so these entries pass the
    // name check and are spared by their kind or link count. The hard link gives the victim's file
    // a count of 2.
    fs::create_symlink(victim, dir_ / ".veltrane-zivi.tmp.link00");
    fs::create_hard_link(victim, dir_ / ".veltrane-zivi.tmp.hard00");
    fs::create_directory(dir_ / ".veltrane-zivi.tmp.dir000");
    // Giving a file to another user normally takes root, so the foreign-owner case is set up only
    // then; 65534 differs from root's id 0.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        { std::ofstream(dir_ / ".veltrane-zivi.tmp.user00") << "a user's"; }
        ASSERT_EQ(::chown((dir_ / ".veltrane-zivi.tmp.user00").c_str(), 65534, 65534), 0);
    }
    remove_atomic_leftovers_of(target);
    EXPECT_FALSE(fs::exists(dir_ / ".veltrane-zivi.tmp.a1B2c3"));
    for (const char* kept : {".other-tool.tmp.a1B2c3", ".veltrane-zivi.tmp.link00", ".veltrane-zivi.tmp.hard00",
                             ".veltrane-zivi.tmp.dir000"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kept))) << kept;
    if (as_root) EXPECT_TRUE(fs::exists(dir_ / ".veltrane-zivi.tmp.user00"));
    EXPECT_EQ(read(victim), "keep");
}

// A write leaves nothing in the directory but the target: no lock file.
TEST_F(AtomicFile, NothingButTheTargetIsMadeInTheDirectory) {
    // A mode without write permission works because the content goes in through a descriptor
    // opened earlier, and fchmod comes afterwards.
    write_file_atomically(dir_ / "veltrane-zivi", "binary", 0555);
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(mode_of(dir_ / "veltrane-zivi"), 0555u);
}

TEST_F(AtomicFile, PrivateFileIsCreatedWithMode0600AndRefusesLinks) {
    const auto path = dir_ / "token";
    {
        // The inner scope closes the descriptor before the file is inspected.
        const UniqueFd fd = create_private_file(path);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    }
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read(path), "abc");

    // Widens the mode to 0604, so the next call has to narrow an existing file again; it must also
    // empty it, though nothing is written.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    { const UniqueFd fd = create_private_file(path); }
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read(path), "");

    const auto link = dir_ / "link";
    fs::create_symlink(path, link);
    // The link leads to a regular file that could be opened, so the refusal is due to the link
    // alone. The directory fails because it cannot be opened for writing.
    EXPECT_THROW(create_private_file(link), Error);
    EXPECT_THROW(create_private_file(dir_), Error);
}

}  // namespace
}  // namespace vz
