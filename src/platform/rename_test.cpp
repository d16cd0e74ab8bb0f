/*
 * Tries the rename on symbolic links that point at nothing: the text of a link tells which one
 * sits at a name, and the failing cases are checked by their errno and message.
 */
#include "platform/rename.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

TEST(RenameWithoutReplacing, MovesOntoAFreeNameAndLeavesATakenOneAlone) {
    test::ScratchDir scratch("vz-rename");
    const fs::path dir = scratch.path();
    fs::create_symlink("mine", dir / "new");
    fs::create_symlink("theirs", dir / "taken");
    // "taken" counts as taken although its target does not exist.
    EXPECT_FALSE(rename_without_replacing(dir / "new", dir / "taken"));
    EXPECT_EQ(fs::read_symlink(dir / "taken"), "theirs");
    EXPECT_EQ(fs::read_symlink(dir / "new"), "mine");
    EXPECT_TRUE(rename_without_replacing(dir / "new", dir / "free"));
    EXPECT_EQ(fs::read_symlink(dir / "free"), "mine");
    // symlink_status looks at the link itself; asking exists about the path would follow it and
    // say false even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "new")));
}

TEST(RenameWithoutReplacing, AnyOtherFailureNamesBothPathsAndKeepsItsErrno) {
    test::ScratchDir scratch("vz-rename");
    const fs::path dir = scratch.path();
    fs::create_symlink("mine", dir / "new");
    std::ofstream(dir / "plain") << "";
    struct Case {
        fs::path from;
        fs::path to;
        int error;
    };
    // A missing source, a missing target directory, and a plain file used as a directory.
    for (const auto& c : {Case{dir / "missing", dir / "other", ENOENT},
                          Case{dir / "new", dir / "no-directory" / "other", ENOENT},
                          Case{dir / "new", dir / "plain" / "other", ENOTDIR}}) {
        try {
            rename_without_replacing(c.from, c.to);
            // Reached when nothing was thrown, so a plain return of false fails the test too.
            ADD_FAILURE() << c.from << " was renamed to " << c.to;
        } catch (const Error& e) {
            const auto* cause = e.find<std::system_error>();
            ASSERT_NE(cause, nullptr) << e.alternate();
            EXPECT_EQ(cause->code().value(), c.error) << e.alternate();
            EXPECT_EQ(e.display(), "failed to rename " + c.from.string() + " to " + c.to.string());
        }
    }
    // Two of the failed renames named this link, and neither may have moved it.
    EXPECT_EQ(fs::read_symlink(dir / "new"), "mine");
}

}  // namespace
}  // namespace vz::platform
