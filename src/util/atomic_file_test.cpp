#include "util/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "util/directories.hpp"
#include "util/scratch_dir.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }
    // The entries besides the writers' lock file.
    std::size_t entries() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) count += entry.path().filename() != kWritersLockName;
        return count;
    }

    vz::test::ScratchDir scratch_{"vz-atomic"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(AtomicFile, ReplacesContentWithTheGivenModeAndLeavesNoTemporary) {
    const auto target = dir_ / "nix.conf";
    { std::ofstream(target) << "old"; }
    write_file_atomically(target, "new content\n", 0644);
    EXPECT_EQ(read(target), "new content\n");
    EXPECT_EQ(mode_of(target), 0644u);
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
    fs::create_symlink(elsewhere, temporary);
    write_file_atomically(target, "fresh", 0644, temporary);
    EXPECT_EQ(read(target), "fresh");
    EXPECT_FALSE(fs::symlink_status(target).type() == fs::file_type::symlink);
    EXPECT_EQ(read(elsewhere), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

    { std::ofstream(temporary) << "stale partial text"; }
    write_file_atomically(target, "second", 0644, temporary);
    EXPECT_EQ(read(target), "second");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFile, FailureRemovesTheTemporaryAndKeepsTheTarget) {
    // The target is a non-empty directory, so the final rename fails.
    const auto target = dir_ / "occupied";
    fs::create_directory(target);
    { std::ofstream(target / "inside") << "x"; }
    EXPECT_THROW(write_file_atomically(target, "text", 0644), Error);
    EXPECT_THROW(write_file_atomically(target, "text", 0644, dir_ / "occupied.new"), Error);
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(target));

    EXPECT_THROW(write_file_atomically(dir_ / "a", "text", 0644, dir_ / "sub" / "a.new"), Error);
    EXPECT_THROW(write_file_atomically(dir_ / "missing" / "a", "text", 0644), Error);
}

TEST_F(AtomicFile, LeftoversOfTheUniqueNameWriterAreRemovedAndNothingElse) {
    const char* leftovers[] = {".auth_state.json.tmp.a1B2c3", ".binding.tmp.XyZ789", ".x.tmp.000000"};
    const char* others[] = {"binding", ".binding.tmp.abc", ".tmp.abcdef", "binding.tmp.abcdef", ".b.tmp.ab-def",
                            ".b.tmp.abcdefg", "token.tmp"};
    for (const char* name : leftovers) std::ofstream(dir_ / name) << "secret";
    for (const char* name : others) std::ofstream(dir_ / name) << "kept";
    remove_atomic_leftovers(dir_);
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const char* name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(mode_of(dir_ / kWritersLockName), 0600u);
    EXPECT_NO_THROW(remove_atomic_leftovers(dir_ / "missing"));
}

TEST_F(AtomicFile, PrivateFileIsCreatedWithMode0600AndRefusesLinks) {
    const auto path = dir_ / "token";
    {
        const UniqueFd fd = create_private_file(path);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    }
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read(path), "abc");

    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    { const UniqueFd fd = create_private_file(path); }
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read(path), "");

    const auto link = dir_ / "link";
    fs::create_symlink(path, link);
    EXPECT_THROW(create_private_file(link), Error);
    EXPECT_THROW(create_private_file(dir_), Error);
}

}  // namespace
}  // namespace vz
