#include "command/fix/hashes/save.hpp"

#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vz::command::fix_hashes {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

SourceFile source_of(const Tree& tree, const fs::path& relative) {
    return std::get<SourceFile>(read_source(tree, relative));
}

TEST(SaveFile, KeepsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    vz::test::ScratchDir dir("fix-save");
    const auto file = dir.path() / "a.nix";
    write(file, "old");
    ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(file.c_str(), 02640), 0);
    const Tree tree(dir.path());
    EXPECT_EQ(save_file(tree, "a.nix", source_of(tree, "a.nix"), "new"), Saved::written);
    EXPECT_EQ(read(file), "new");
    const auto status = status_of(file);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    EXPECT_EQ(status.st_mode & 07777, 02640u);
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), file) << "a temporary file was left";
}

TEST(SaveFile, EveryHardLinkSeesTheChange) {
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"old, longer text\n", "new\n"}, {"old\n", "new, longer text\n"}}) {
        vz::test::ScratchDir dir("fix-save");
        fs::create_directory(dir.path() / "project");
        const auto file = dir.path() / "project" / "a.nix";
        write(file, before);
        fs::create_hard_link(file, dir.path() / "other.nix");
        const auto inode = status_of(file).st_ino;
        const Tree tree(dir.path() / "project");
        EXPECT_EQ(save_file(tree, "a.nix", source_of(tree, "a.nix"), after), Saved::written);
        EXPECT_EQ(read(dir.path() / "other.nix"), after);
        EXPECT_EQ(read(file), after);
        EXPECT_EQ(status_of(file).st_ino, inode);
    }
}

TEST(SaveFile, AFileChangedSinceItWasReadIsLeftAlone) {
    vz::test::ScratchDir dir("fix-save");
    fs::create_directories(dir.path() / "sub");
    fs::create_directories(dir.path() / "elsewhere");
    write(dir.path() / "a.nix", "old");
    write(dir.path() / "sub" / "b.nix", "old");
    write(dir.path() / "elsewhere" / "b.nix", "old");
    const Tree tree(dir.path());
    const auto a = source_of(tree, "a.nix");
    const auto b = source_of(tree, "sub/b.nix");
    write(dir.path() / "a.nix", "edited");
    // The directory is swapped for a link after the file was read.
    fs::rename(dir.path() / "sub", dir.path() / "gone");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "sub");
    EXPECT_EQ(save_file(tree, "a.nix", a, "new"), Saved::changed_on_disk);
    EXPECT_EQ(save_file(tree, "sub/b.nix", b, "new"), Saved::changed_on_disk);
    EXPECT_EQ(read(dir.path() / "a.nix"), "edited");
    EXPECT_EQ(read(dir.path() / "elsewhere" / "b.nix"), "old");
}

TEST(Writer, JudgesAnotherUserByTheModeBits) {
    vz::test::ScratchDir dir("fix-save");
    const auto file = dir.path() / "a.nix";
    write(file, "x");
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool writable;
    };
    const Writer user(1000, {1000, 50});
    for (const auto& c : std::vector<Case>{{1000, 7, 0644, true},
                                           {1000, 1000, 0444, false},
                                           {1000, 1000, 0464, false},
                                           {7, 50, 0464, true},
                                           {7, 50, 0646, false},
                                           {7, 7, 0646, true},
                                           {7, 7, 0664, false}}) {
        struct stat status = status_of(file);
        status.st_uid = c.uid;
        status.st_gid = c.gid;
        status.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(user.may_write(fd.get(), status), c.writable) << c.uid << " " << c.gid << " " << std::oct << c.mode;
    }
    // The process itself is judged by the system, which also knows read-only file systems.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(Writer().may_write(fd.get(), status_of(file)), ::geteuid() == 0);
}

}  // namespace
}  // namespace vz::command::fix_hashes
