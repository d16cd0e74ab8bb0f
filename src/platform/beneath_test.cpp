/*
 * Runs one set of expectations against both ways of opening beneath a directory, so that they
 * agree on what opens and on the errno of what does not. Each test builds its own scratch tree,
 * opens its top as a directory handle and passes paths relative to that handle to the function
 * given as the test parameter.
 */
#include "platform/beneath.hpp"

#include "util/scratch_dir.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

using Open = int (*)(int, const fs::path&, int);

// The parameter is the function under test, called through GetParam().
class OpenBeneath : public testing::TestWithParam<Open> {};

TEST_P(OpenBeneath, ReachesFilesBelowAndNothingThroughALinkOrAbove) {
    test::ScratchDir scratch("vz-beneath");
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "dir");
    std::ofstream(root / "dir" / "file") << "text";
    std::ofstream(scratch.path() / "outside") << "secret";
    // Each link points at a target that exists, so a refusal comes from the link itself and not
    // from a missing file.
    fs::create_symlink("file", root / "dir" / "link");
    fs::create_directory_symlink("dir", root / "linked-dir");
    fs::create_symlink("../outside", root / "out");
    const UniqueFd at(::open(root.c_str(), kDirectoryHandle | O_CLOEXEC));
    ASSERT_TRUE(at);

    const UniqueFd file(GetParam()(at.get(), "dir/./file", O_RDONLY));
    ASSERT_TRUE(file);
    char byte = 0;
    EXPECT_EQ(::read(file.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 't');

    const struct {
        const char* path;
        std::vector<int> errors;
    } refused[] = {
        {"dir/link", {ELOOP}},     {"linked-dir/file", {ELOOP}}, {"out", {ELOOP}},
        {"dir/../../outside", {EXDEV}}, {"/etc/passwd", {EXDEV}}, {"dir/missing", {ENOENT}},
        {"dir/file/below", {ENOTDIR}},
    };
    for (const auto& [path, errors] : refused) {
        // Cleared so that an errno left by the previous path cannot pass for this one's.
        errno = 0;
        const UniqueFd fd(GetParam()(at.get(), path, O_RDONLY));
        EXPECT_FALSE(fd) << path;
        EXPECT_NE(std::find(errors.begin(), errors.end(), errno), errors.end()) << path << ": " << errno;
    }
}

TEST_P(OpenBeneath, TheDirectoryItselfIsNamedByADot) {
    test::ScratchDir scratch("vz-beneath");
    const UniqueFd at(::open(scratch.path().c_str(), kDirectoryHandle | O_CLOEXEC));
    ASSERT_TRUE(at);
    struct stat expected {};
    ASSERT_EQ(::stat(scratch.path().c_str(), &expected), 0);
    for (const char* dot : {".", "./.", "./"}) {
        const UniqueFd fd(GetParam()(at.get(), dot, O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(fd) << dot << ": " << errno;
        struct stat opened {};
        ASSERT_EQ(::fstat(fd.get(), &opened), 0);
        // Inode and device together identify a directory, so equal pairs show that the dot opened
        // `at` itself and not another one.
        EXPECT_EQ(opened.st_ino, expected.st_ino) << dot;
        EXPECT_EQ(opened.st_dev, expected.st_dev) << dot;
    }
}

// On a kernel without openat2 the first function falls back to the second, and both instances then
// test the steps.
INSTANTIATE_TEST_SUITE_P(BothWays, OpenBeneath, testing::Values(&open_beneath, &open_beneath_by_steps));

}  // namespace
}  // namespace vz::platform
