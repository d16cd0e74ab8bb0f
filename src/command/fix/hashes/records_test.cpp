#include "command/fix/hashes/records.hpp"

#include "command/fix/hashes/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

namespace vz::command::fix_hashes {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::read;
using test::status_of;
using test::names_in;

// Every text that writing `new_text` over `old_text` from the start, then
// cutting the file, passes through.
std::vector<std::string> rewrite_states(const std::string& old_text, const std::string& new_text) {
    std::vector<std::string> states;
    for (std::size_t k = 0; k <= new_text.size(); ++k)
        states.push_back(new_text.substr(0, k) + (k < old_text.size() ? old_text.substr(k) : ""));
    states.push_back(new_text);
    return states;
}

TEST(LeftByRewrite, EveryStateOfARewriteAndNothingElse) {
    for (const auto& [old_text, new_text] : std::vector<std::pair<std::string, std::string>>{
             {"abcdef", "ABC"}, {"abc", "ABCDEF"}, {"abc", "abc"}, {"", "ABC"}, {"abc", ""}, {"abXdef", "abYd"}}) {
        for (const auto& state : rewrite_states(old_text, new_text))
            EXPECT_TRUE(left_by_rewrite(state, old_text, new_text)) << old_text << " " << new_text << " " << state;
    }
    struct Case {
        std::string text;
        std::string old_text;
        std::string new_text;
    };
    for (const auto& c : std::vector<Case>{
             {"aBcdef", "abcdef", "ABCDEF"},      // a byte of the new text past the old one's rest
             {"ABCdeX", "abcdef", "ABCDEF"},      // the end edited
             {"ABCDEF\n", "abcdef", "ABCDEF"},    // a line added to the new text
             {"ABCde", "abcdef", "ABC"},          // cut at neither length
             {"ABCDEFX", "abc", "ABCDEFG"},       // longer than the old text, not the new one's start
             {"", "abc", "ABC"},
             {"xyz", "abc", "ABC"},                // another text of the same length
         })
        EXPECT_FALSE(left_by_rewrite(c.text, c.old_text, c.new_text)) << c.text;
}

struct Fixture {
    vz::test::ScratchDir dir{"fix-records"};
    fs::path file = dir.path() / "a.nix";
    fs::path state = dir.path() / "state";
    Fixture() { std::ofstream(file) << "x"; }
};

TEST(Records, KeepsFindsAndRemovesARecordInADirectoryOnlyTheUserMayUse) {
    Fixture f;
    Records records(f.state);
    const auto file = status_of(f.file);
    EXPECT_EQ(records.find(file), std::nullopt);
    EXPECT_FALSE(fs::exists(f.state)) << "a look made the directory";
    const mode_t mask = ::umask(0);
    records.keep(file, f.file, "old\n", "new, longer\n");
    ::umask(mask);
    for (const auto& path : {f.state, records.directory().parent_path(), records.directory()})
        EXPECT_EQ(status_of(path).st_mode & 07777, 0700u) << path;
    EXPECT_EQ(records.path_of(file).parent_path(), records.directory());
    EXPECT_EQ(status_of(records.path_of(file)).st_mode & 07777, 0600u);
    // Another run finds it.
    Records again(f.state);
    const auto found = again.find(file);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->whole);
    EXPECT_EQ(found->path, records.path_of(file));
    EXPECT_EQ(found->old_text, "old\n");
    EXPECT_EQ(found->new_text, "new, longer\n");
    // One record per file at a time.
    EXPECT_THROW(records.keep(file, f.file, "a", "b"), Error);
    // Another file of the same number on another device has none.
    auto elsewhere = file;
    ++elsewhere.st_dev;
    EXPECT_EQ(again.find(elsewhere), std::nullopt);
    again.remove(file);
    EXPECT_EQ(records.find(file), std::nullopt);
    // A record another run moved aside meanwhile is gone as well.
    EXPECT_NO_THROW(records.remove(file));
}

TEST(Records, ARecordThatIsNotWholeOrForAnotherFileIsNotTrusted) {
    const std::vector<std::pair<std::string, std::function<std::string(std::string)>>> cases = {
        {"a byte of a text changed", [](std::string r) { return r.replace(r.size() - 2, 1, "X"); }},
        {"cut short", [](std::string r) { return r.substr(0, r.size() - 1); }},
        {"longer", [](std::string r) { return r + "x"; }},
        {"another inode", [](std::string r) { return r.replace(r.find("inode ") + 6, 1, "9"); }},
        {"no header", [](std::string) { return std::string("old\nnew\n"); }},
    };
    for (const auto& [name, change] : cases) {
        Fixture f;
        Records records(f.state);
        const auto file = status_of(f.file);
        records.keep(file, f.file, "old\n", "new\n");
        const auto path = records.path_of(file);
        const auto changed = change(read(path));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
        const auto found = Records(f.state).find(file);
        ASSERT_TRUE(found) << name;
        EXPECT_FALSE(found->whole) << name;
        EXPECT_EQ(found->old_text, "") << name;
    }
}

TEST(Records, WhatOthersCouldHaveMadeIsRefused) {
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string name;
        std::function<void(const fs::path& state)> plant;
        bool needs_root;
    };
    const std::vector<Case> cases = {
        {"a link in place of our directory",
         [](const fs::path& state) {
             fs::create_directories(state.parent_path() / "elsewhere" / "fix-hashes");
             fs::create_directories(state);
             fs::create_directory_symlink(state.parent_path() / "elsewhere", state / "veltrane-zivi");
         },
         false},
        {"a directory others may write",
         [](const fs::path& state) {
             fs::create_directories(state / "veltrane-zivi" / "fix-hashes");
             fs::permissions(state / "veltrane-zivi" / "fix-hashes", fs::perms(0733));
         },
         false},
        {"a directory of another user",
         [](const fs::path& state) {
             fs::create_directories(state / "veltrane-zivi");
             fs::create_directory(state / "veltrane-zivi" / "fix-hashes");
             ASSERT_EQ(::chown((state / "veltrane-zivi").c_str(), 1234, 1234), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        Fixture f;
        c.plant(f.state);
        const auto file = status_of(f.file);
        EXPECT_THROW(Records(f.state).find(file), Error) << c.name;
        EXPECT_THROW(Records(f.state).keep(file, f.file, "old", "new"), Error) << c.name;
        const auto elsewhere = f.dir.path() / "elsewhere" / "fix-hashes";
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << c.name;
    }
    if (!root) return;
    // A record of another user in our directory is not ours.
    Fixture f;
    Records records(f.state);
    const auto file = status_of(f.file);
    records.keep(file, f.file, "old", "new");
    ASSERT_EQ(::chown(records.path_of(file).c_str(), 1234, 1234), 0);
    const auto found = Records(f.state).find(file);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->whole);
}

TEST(Records, WhatARunEndedBeforeItWasWholeGoesAndRetiredRecordsStayFew) {
    Fixture f;
    Records records(f.state);
    auto file = status_of(f.file);
    records.keep(file, f.file, "old", "new");
    // A record being written by a run that ended: unlocked, so no run writes it.
    std::ofstream(records.directory() / ".new-0123456789abcdef") << "part of a rec";
    // One being written now: its writer holds its lock.
    const auto writing = records.directory() / ".new-fedcba9876543210";
    std::ofstream(writing) << "part";
    const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Records again(f.state);
    EXPECT_TRUE(again.any());
    EXPECT_EQ(names_in(records.directory()),
              (std::vector<std::string>{".new-fedcba9876543210", records.path_of(file).filename()}));
    ::close(held);

    // The file at that path was replaced: its record is found by the path.
    auto replaced = file;
    ++replaced.st_ino;
    const auto found = again.replaced_at(f.file, replaced);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].st_ino, file.st_ino);
    EXPECT_TRUE(again.replaced_at(f.file, file).empty());
    EXPECT_TRUE(again.replaced_at(f.dir.path() / "other.nix", replaced).empty());

    // Moved aside, a record is found no more, and a run keeps every one it
    // moved aside, also of one file twice.
    const auto aside = [&] {
        std::vector<std::string> names;
        for (const auto& name : names_in(records.directory()))
            if (name.ends_with(".retired")) names.push_back(name);
        return names;
    };
    std::vector<fs::path> moved;
    for (int i = 0; i < 6; ++i) {
        if (i != 5) ++file.st_ino;
        again.keep(file, f.file, "old", "new");
        auto retired = again.retire(file);
        EXPECT_TRUE(fs::exists(retired.record));
        EXPECT_TRUE(retired.removed.empty());
        EXPECT_EQ(again.find(file), std::nullopt);
        moved.push_back(retired.record);
    }
    EXPECT_EQ(aside().size(), 6u);
    EXPECT_NE(moved[5], moved[4]);
    // The next run keeps fewer of the earlier ones, and says which went.
    Records next(f.state);
    ++file.st_ino;
    next.keep(file, f.file, "old", "new");
    const auto retired = next.retire(file);
    EXPECT_EQ(retired.removed.size(), 6 - (Records::kRetiredKept - 1));
    for (const auto& removed : retired.removed) EXPECT_FALSE(fs::exists(removed));
    EXPECT_EQ(aside().size(), Records::kRetiredKept);
}

TEST(Records, TheStateDirectoryOfTheRunningUser) {
    const ScopedEnv home("HOME", "/home/someone");
    {
        const ScopedEnv state("XDG_STATE_HOME", "/var/state/someone");
        EXPECT_EQ(Records::state_of_this_user(), "/var/state/someone");
    }
    const ScopedEnv relative("XDG_STATE_HOME", "relative");
    const ScopedEnv no_sudo("SUDO_UID", nullptr);
    EXPECT_EQ(Records::state_of_this_user(), "/home/someone/.local/state");
    if (::geteuid() != 0) return;
    // Under sudo the caller's HOME and XDG_STATE_HOME may have stayed: root's own home is taken.
    const ScopedEnv sudo("SUDO_UID", "1000");
    EXPECT_EQ(Records::state_of_this_user().parent_path().parent_path(), fs::path("/root"));
    const ScopedEnv kept("XDG_STATE_HOME", "/home/someone/.local/state");
    EXPECT_EQ(Records::state_of_this_user().parent_path().parent_path(), fs::path("/root"));
}

}  // namespace
}  // namespace vz::command::fix_hashes
