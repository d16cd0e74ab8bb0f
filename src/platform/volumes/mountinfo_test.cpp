/*
 * Checks the parser on a made-up table and the mount listing on the running system.
 */
#include "platform/volumes/mountinfo.hpp"
#include "platform/volumes/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vz::platform {
namespace {

TEST(MountInfo, ReadsMountPointsAndSourcesInOrder) {
    // The three good lines have one, two and no optional fields, so a source read from a fixed
    // index would be wrong in some. "garbage" is a single field, under the five a line needs.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 0:31 / /nix rw,nosuid master:3 shared:9 - tmpfs tmpfs rw,size=1024k\n"
        "36 22 0:32 / /mnt/with\\040space rw - fuse my\\134drive rw\n"
        "garbage\n";
    auto entries = parse_mountinfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mount_point, "/");
    EXPECT_EQ(entries[0].source, "/dev/sda1");
    EXPECT_EQ(entries[1].mount_point, "/nix");
    EXPECT_EQ(entries[1].source, "tmpfs");
    EXPECT_EQ(entries[2].mount_point, "/mnt/with space");
    EXPECT_EQ(entries[2].source, "my\\drive");
}

TEST(MountInfo, UnescapesOnlyCompleteOctalTriples) {
    EXPECT_EQ(unescape_mount_field("a\\011b\\012c"), "a\tb\nc");
    // Two digits before the end of the text, and below a 9, which is not octal, must leave the
    // backslash in place.
    EXPECT_EQ(unescape_mount_field("tail\\04"), "tail\\04");
    EXPECT_EQ(unescape_mount_field("no\\9escape"), "no\\9escape");
}

TEST(Mounts, ListsTheRootWithItsCapacity) {
    auto volumes = get_mounts();
    auto root = std::find_if(volumes.begin(), volumes.end(), [](const auto& v) { return v.path == "/"; });
    ASSERT_NE(root, volumes.end());
    EXPECT_TRUE(root->is_root_filesystem);
    // The figures depend on the machine, so only what holds for a usual root is checked.
    EXPECT_GT(root->total_capacity, 0u);
    EXPECT_LE(root->available_capacity, root->total_capacity);
}

}  // namespace
}  // namespace vz::platform
