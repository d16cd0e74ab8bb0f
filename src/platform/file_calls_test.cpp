/*
 * Takes one extended attribute of a scratch file through its life, from missing to set, read,
 * refused for its length and removed, checking the returned errno at each step.
 */
#include "platform/file_calls.hpp"

#include "util/scratch_dir.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace vz::platform {
namespace {

TEST(FileAttributes, SetReadAndRemovedByTheirOwnName) {
    const test::ScratchDir dir("file-calls");
    const auto file = dir.path() / "a.nix";
    std::ofstream(file) << "text";
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string value;
    const int none = get_attribute(fd.get(), "vz-test.note", 64, value);
    // The first read doubles as a probe: where the file system keeps no attributes, the steps
    // below cannot run.
    if (none == EOPNOTSUPP) GTEST_SKIP() << "this file system keeps no extended attributes";
    EXPECT_EQ(none, ENODATA);
    ASSERT_EQ(set_attribute(fd.get(), "vz-test.note", "kept"), 0);
    EXPECT_EQ(get_attribute(fd.get(), "vz-test.note", 64, value), 0);
    EXPECT_EQ(value, "kept");
    // "kept" is 4 bytes long, over the limit of 2.
    EXPECT_EQ(get_attribute(fd.get(), "vz-test.note", 2, value), ERANGE);
    EXPECT_EQ(remove_attribute(fd.get(), "vz-test.note"), 0);
    EXPECT_EQ(remove_attribute(fd.get(), "vz-test.note"), ENODATA);
}

}  // namespace
}  // namespace vz::platform
