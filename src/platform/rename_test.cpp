#include "platform/rename.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "util/scratch_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

TEST(RenameWithoutReplacing, MovesOntoAFreeNameAndLeavesATakenOneAlone) {
    test::ScratchDir scratch("vz-rename");
    const fs::path dir = scratch.path();
    fs::create_symlink("mine", dir / "new");
    fs::create_symlink("theirs", dir / "taken");
    EXPECT_FALSE(rename_without_replacing(dir / "new", dir / "taken"));
    EXPECT_EQ(fs::read_symlink(dir / "taken"), "theirs");
    EXPECT_EQ(fs::read_symlink(dir / "new"), "mine");
    EXPECT_TRUE(rename_without_replacing(dir / "new", dir / "free"));
    EXPECT_EQ(fs::read_symlink(dir / "free"), "mine");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "new")));
    EXPECT_THROW(rename_without_replacing(dir / "missing", dir / "other"), std::system_error);
}

}  // namespace
}  // namespace vz::platform
