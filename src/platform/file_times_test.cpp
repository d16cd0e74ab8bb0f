/*
 * Gives a symbolic link two known times and checks that they come back through lstat and
 * file_times to the nanosecond.
 */
#include "platform/file_times.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "util/scratch_dir.hpp"

namespace vz::platform {
namespace {

TEST(FileTimes, AreTheTimesALinkWasGiven) {
    test::ScratchDir scratch("vz-file-times");
    const std::filesystem::path link = scratch.path() / "link";
    std::filesystem::create_symlink("anywhere", link);
    const std::array<timespec, 2> given{timespec{1577836800, 123}, timespec{1580515200, 456}};
    // The link points at nothing, so this call and lstat must both act on the link itself;
    // following it would fail with ENOENT.
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), given.data(), AT_SYMLINK_NOFOLLOW), 0);
    struct stat status {};
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    const auto times = file_times(status);
    EXPECT_EQ(times[0].tv_sec, given[0].tv_sec);
    EXPECT_EQ(times[0].tv_nsec, given[0].tv_nsec);
    EXPECT_EQ(times[1].tv_sec, given[1].tv_sec);
    EXPECT_EQ(times[1].tv_nsec, given[1].tv_nsec);
}

}  // namespace
}  // namespace vz::platform
