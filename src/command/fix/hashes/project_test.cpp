/*
 * Tests the name filter and path arithmetic directly, and the listing against real directories and
 * git repositories made in scratch directories. Those cases create files, let
 * Project::try_from_root choose the kind where that matters, and run the listing coroutine to its
 * end with rt::test::run. They need git and a shell, and the unversioned cases also need the
 * scratch directory to lie outside a repository, since discovery climbs to parent directories.
 */
#include "command/fix/hashes/project.hpp"

#include "error/error.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <tuple>

#include <unistd.h>

namespace vz::command::fix_hashes {
namespace {

namespace fs = std::filesystem;

// Makes the parent directories as well. The content is of no account to the listing, which goes by
// names and file types.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}\n";
}

// ASSERT_EQ leaves only this helper, so after a failed command the calling test still runs on.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Sorted because readdir promises no order, which lets the expected lists be written
// alphabetically.
std::vector<std::string> displays(const std::vector<ListingEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.display.string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Project, SearchedNames) {
    for (const char* name : {"default.nix", "a.b.json", "Cargo.toml", "x..nix"}) EXPECT_TRUE(searched_name(name)) << name;
    // These cover a leading dot, a difference in case, no dot at all, longer extensions and an
    // empty one.
    for (const char* name : {".nix", "default.NIX", "nix", "a.nix~", "a.jsonl", "a."}) EXPECT_FALSE(searched_name(name)) << name;
}

TEST(ListingEntry, RelativeIsTheFullPathBelowTheRoot) {
    // The root is given with and without a final separator and as "/" itself; "/rr" shares its
    // first characters with "/r" without lying beneath it.
    for (const auto& [full, root, relative] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"/r/a/b.nix", "/r", "a/b.nix"}, {"/r/a/b.nix", "/r/", "a/b.nix"}, {"/x.nix", "/", "x.nix"},
             {"/rr/x.nix", "/r", "../rr/x.nix"}})
        EXPECT_EQ((ListingEntry{full, full, root}.relative()), fs::path(relative)) << full << " " << root;
}

TEST(Project, WalkListsRegularFilesWithoutFollowingLinks) {
    vz::test::ScratchDir scratch("fix-walk");
    const auto dir = fs::canonical(scratch.path());
    touch(dir / "default.nix");
    touch(dir / ".hidden/a.json");
    // A .git below the starting directory does not make that directory a repository, and the walk
    // enters it like any other.
    touch(dir / "nested/.git/b.toml");
    touch(dir / "default.NIX");
    touch(dir / ".nix");
    touch(dir / "outside/c.nix");
    // If links were followed, c.nix would turn up a second time as linked/c.nix, and default.nix
    // again as link.nix.
    fs::create_directory_symlink(dir / "outside", dir / "linked");
    fs::create_symlink(dir / "default.nix", dir / "link.nix");
    const auto project = Project::try_from_root(dir);
    ASSERT_TRUE(std::holds_alternative<Project::Unversioned>(project.kind()));
    const auto entries = rt::test::run(project.list_files());
    EXPECT_EQ(displays(entries),
              (std::vector<std::string>{".hidden/a.json", "default.nix", "nested/.git/b.toml", "outside/c.nix"}));
    for (const auto& entry : entries) EXPECT_EQ(entry.full, dir / entry.display);
}

TEST(Project, AWalkThatCannotReadADirectoryKeepsTheSystemsReason) {
    vz::test::ScratchDir scratch("fix-walk");
    const auto dir = fs::canonical(scratch.path()) / "gone";
    fs::create_directory(dir);
    const auto project = Project::try_from_root(dir);
    ASSERT_TRUE(std::holds_alternative<Project::Unversioned>(project.kind()));
    // The kind is settled while the directory exists; removing it now makes the walk's first open
    // fail with ENOENT.
    fs::remove(dir);
    try {
        rt::test::run(project.list_files());
        FAIL() << "a directory that is gone was listed";
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        ASSERT_NE(cause, nullptr) << e.alternate();
        EXPECT_EQ(cause->code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(e.alternate().find("IO error for operation on " + dir.string()), std::string::npos) << e.alternate();
    }
}

TEST(Project, GitListsTrackedFilesBelowTheDirectory) {
    vz::test::ScratchDir scratch("fix-git");
    const auto dir = fs::canonical(scratch.path());
    // "-x" could be taken for an option, ":x" for pathspec magic and "a*b" for a glob, were the
    // directory passed to git as a pathspec.
    for (const char* name : {"top.nix", "-x/a.nix", ":x/b.json", "a*b/c.toml", "a*b/d.txt", "sub/dir/default.nix",
                             "other/e.nix", "sub/.nix"})
        touch(dir / name);
    sh("git -C '" + dir.string() + "' init -q && git -C '" + dir.string() + "' add -A");
    // Made after git add, so it is on disk but not in the index and must be absent from the lists.
    touch(dir / "sub/untracked.nix");

    auto root = Project::try_from_root(dir);
    ASSERT_TRUE(std::holds_alternative<Project::Git>(root.kind()));
    EXPECT_FALSE(std::get<Project::Git>(root.kind()).subdir);
    EXPECT_EQ(displays(rt::test::run(root.list_files())),
              (std::vector<std::string>{"-x/a.nix", ":x/b.json", "a*b/c.toml", "other/e.nix", "sub/.nix",
                                        "sub/dir/default.nix", "top.nix"}));

    for (const auto& [sub, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"sub", {"sub/.nix", "sub/dir/default.nix"}}, {"-x", {"-x/a.nix"}}, {":x", {":x/b.json"}},
             {"a*b", {"a*b/c.toml"}}}) {
        auto project = Project::try_from_root(dir / sub);
        ASSERT_TRUE(std::holds_alternative<Project::Git>(project.kind()));
        EXPECT_EQ(std::get<Project::Git>(project.kind()).subdir, fs::path(sub));
        const auto entries = rt::test::run(project.list_files());
        EXPECT_EQ(displays(entries), expected) << sub;
        for (const auto& entry : entries) EXPECT_EQ(entry.full, dir / entry.display);
    }
}

TEST(Project, BareRepositoryAndFailingGitAreErrors) {
    vz::test::ScratchDir scratch("fix-git");
    const auto dir = fs::canonical(scratch.path());
    sh("git init -q --bare '" + (dir / "bare").string() + "'");
    try {
        Project::try_from_root(dir / "bare");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.display().rfind("Could not find working directory for ", 0), 0u) << e.display();
    }
    try {
        // Called directly, without discovery: git cannot change to the missing directory and exits
        // with 128.
        rt::test::run(Project::list_git_files(dir / "missing", std::nullopt));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "git ls-files exited with code=Some(128) signal=None");
    }
}

TEST(Project, ARepositoryGitRefusesToUseFailsTheListing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
    vz::test::ScratchDir scratch("fix-git");
    const auto dir = fs::canonical(scratch.path());
    touch(dir / "a.nix");
    sh("git -C '" + dir.string() + "' init -q && git -C '" + dir.string() + "' add -A && chown -R 65534:65534 '" +
       dir.string() + "'");
    // Discovery still finds the repository, as owner validation is switched off there. The refusal
    // comes from git ls-files and must surface as an error instead of a walk.
    const auto project = Project::try_from_root(dir);
    ASSERT_TRUE(std::holds_alternative<Project::Git>(project.kind()));
    try {
        rt::test::run(project.list_files());
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "git ls-files exited with code=Some(128) signal=None");
    }
}

}  // namespace
}  // namespace vz::command::fix_hashes
