/*
 * Runs the in-place rewrite, its recovery after an unfinished run, the waiting for locks and the
 * judging of write permission against real files in scratch directories. A rewrite or recovery
 * test writes a file, reads it through a Tree into a SourceFile and passes that to save_file or
 * recover together with Records rooted in a second scratch directory. Unfinished runs are not
 * produced by stopping one: the test writes the text such a run could have left and adds the
 * record, the mark or both by hand. The order matters there, as records and marks are made from
 * the status of the file as it stands on disk. Results are read back from disk as well as from the
 * returned outcome.
 */
#include "command/fix/hashes/save.hpp"

#include "command/fix/hashes/mark.hpp"
#include "command/fix/hashes/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vz::command::fix_hashes {
namespace {

namespace fs = std::filesystem;
using test::write;
using test::read;
using test::status_of;
using test::names_in;

// std::get throws std::bad_variant_access when read_source yields anything but a SourceFile, so a
// file that cannot be read ends the test here. The result holds the file open, and later calls
// work through that descriptor.
SourceFile source_of(const Tree& tree, const fs::path& relative) {
    return std::get<SourceFile>(read_source(tree, relative));
}

// The assertions return from this helper only: a failure is recorded, but the calling test runs on
// with an unmarked file.
void mark(const fs::path& file, const Mark& mark) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(put_mark(fd.get(), mark, file));
}

FileMark::State marked(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return read_mark(fd.get(), file).state;
}

// What `command` prints on standard output; the test fails when it fails.
std::string output_of(const std::string& command) {
    // The shell runs the command, so && lists and quoting work. Only standard output comes through
    // the pipe.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return "";
    std::string out;
    std::array<char, 4096> buffer{};
    // Appends by the count read, so zero bytes in the output are kept. A count of 0 ends the loop,
    // at the end of the output or on a read error.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    // pclose waits for the shell and returns its status, which is 0 only on a normal exit with
    // code 0. In an && list a failing first command therefore fails the test too.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// The access list and every extended attribute of `path`, as the tools show them.
std::string attributes_shown(const fs::path& path) {
    // The pattern "-" makes getfattr list attributes of all namespaces, where its default is
    // user.* only, and -d prints the values with the names. The path stands in single quotes, so
    // it must not contain one.
    return output_of("getfacl -p -- '" + path.string() + "'") + output_of("getfattr --absolute-names -h -d -m - -- '" + path.string() + "'");
}

// Compares what the system tools show before and after a save. The unchanged inode proves that the
// file was written in place, not replaced by a copy with the attributes carried over.
TEST(SaveFile, KeepsTheAccessListAndExtendedAttributes) {
    struct Case {
        std::string name;
        // Run in the directory before the file is written ({} is the file).
        std::string directory_setup;
        std::string file_setup;
    };
    const std::vector<Case> cases = {
        {"list and attribute", "", "setfacl -m u:1001:rw,g::r,m::rw,o::r {} && setfattr -n user.note -v kept {}"},
        {"list narrower than the mode", "", "chmod 0664 {} && setfacl -m u:1001:r,m::r {}"},
        {"attributes only", "", "setfattr -n user.a -v 1 {} && setfattr -n user.b -v 0x00ff {}"},
        // A new file takes the directory's default list; the original has none.
        {"default list of the directory", "setfacl -d -m u:1002:rwx .", "setfacl -b {}"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        vz::test::ScratchDir dir("fix-save");
        const auto quoted = [&](std::string command) {
            // Each pass replaces the first {} left; the loop ends because "a.nix" contains no {}
            // itself. Changing into the scratch directory first lets the commands use the bare
            // name and "." for the directory.
            for (std::size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, "a.nix");
            return "cd '" + dir.path().string() + "' && " + command;
        };
        // Must run before the file is created: a default list is applied only to files made after
        // it is set. In the default list case setfacl -b then strips the inherited list, so a file
        // created anew in this directory would differ from the original.
        if (!c.directory_setup.empty()) output_of(quoted(c.directory_setup));
        const auto file = dir.path() / "a.nix";
        write(file, "old");
        if (!c.file_setup.empty()) output_of(quoted(c.file_setup));
        // Taken after the file's setup, so that it describes the state the save has to keep.
        const auto before = attributes_shown(file);
        // With an access list, the group bits of st_mode show the list's mask. In the second case
        // chmod gives 0664 and the mask m::r turns that into 0644, so a changed mask would show up
        // here too.
        const auto mode = status_of(file).st_mode;
        const auto inode = status_of(file).st_ino;
        const vz::test::ScratchDir state("fix-state");
        Records records(state.path());
        const Tree tree(dir.path());
        // The temporary SourceFile lives until the end of the full expression, so its descriptor
        // stays open during the save.
        EXPECT_EQ(save_file(tree, "a.nix", source_of(tree, "a.nix"), "new", records), Saved::written) << c.name;
        EXPECT_EQ(read(file), "new") << c.name;
        EXPECT_EQ(status_of(file).st_ino, inode) << c.name << ": the file was replaced";
        EXPECT_EQ(attributes_shown(file), before) << c.name;
        EXPECT_EQ(status_of(file).st_mode, mode) << c.name;
    }
}

TEST(SaveFile, KeepsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    vz::test::ScratchDir dir("fix-save");
    const auto file = dir.path() / "a.nix";
    write(file, "old");
    ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
    // Set after chown, because a change of owner may clear the set-group-ID bit. 02640 is that bit
    // plus read and write for the owner and read for the group.
    ASSERT_EQ(::chmod(file.c_str(), 02640), 0);
    const vz::test::ScratchDir state("fix-state");
    Records records(state.path());
    const Tree tree(dir.path());
    EXPECT_EQ(save_file(tree, "a.nix", source_of(tree, "a.nix"), "new", records), Saved::written);
    EXPECT_EQ(read(file), "new");
    const auto status = status_of(file);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    // The mask 07777 drops the file type and keeps the set-ID and sticky bits with the
    // permissions.
    EXPECT_EQ(status.st_mode & 07777, 02640u);
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), file) << "another file was left";
}

// Covers both directions: 17 bytes shrink to 4, where leftover old text must be cut off, and 4
// bytes grow to 17. The second link lies outside the tree's root, so it can only change through
// the shared inode.
TEST(SaveFile, EveryHardLinkSeesTheChange) {
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"old, longer text\n", "new\n"}, {"old\n", "new, longer text\n"}}) {
        vz::test::ScratchDir dir("fix-save");
        fs::create_directory(dir.path() / "project");
        const auto file = dir.path() / "project" / "a.nix";
        write(file, before);
        fs::create_hard_link(file, dir.path() / "other.nix");
        const auto inode = status_of(file).st_ino;
        const vz::test::ScratchDir state("fix-state");
        Records records(state.path());
        const Tree tree(dir.path() / "project");
        EXPECT_EQ(save_file(tree, "a.nix", source_of(tree, "a.nix"), after, records), Saved::written);
        EXPECT_EQ(read(dir.path() / "other.nix"), after);
        EXPECT_EQ(read(file), after);
        EXPECT_EQ(status_of(file).st_ino, inode);
    }
}

// A save that a run did not finish, as the next run finds it: the file
// holds the old text, the new one, or a part of the new one followed by the
// rest of the old one (or by blanks), and its record and its mark are kept;
// or it changed since.
TEST(Recover, CompletesWhatARewriteCanHaveLeftAndLeavesAnythingElse) {
    using Outcome = Recovery::Outcome;
    // The old text has 26 bytes and the new one 9, so a rewrite that stopped early leaves a tail
    // of the old text to be cut.
    const std::string old_text = "old text, which is longer\n";
    const std::string new_text = "new text\n";
    struct Case {
        std::string now;
        Outcome outcome;
        std::string after;
    };
    // The third text is "new text, which is longer\n": 4 bytes of the new text, then the old text
    // from byte 4. The fourth has all 9 new bytes and then the old text from byte 9, " which is
    // longer\n". Both can come from a rewrite that stopped. The last two cannot, since what
    // follows their common start with the new text is neither the old text's tail nor blanks, so
    // they must stay untouched.
    for (const auto& c : std::vector<Case>{
             {old_text, Outcome::nothing, old_text},
             {new_text, Outcome::nothing, new_text},
             {new_text.substr(0, 4) + old_text.substr(4), Outcome::completed, new_text},
             {new_text + old_text.substr(new_text.size()), Outcome::completed, new_text},
             {rewrite_image(old_text, new_text), Outcome::completed, new_text},
             {new_text + "a line of the user's\n", Outcome::outdated, new_text + "a line of the user's\n"},
             {"another text of the same inode\n", Outcome::outdated, "another text of the same inode\n"},
         }) {
        vz::test::ScratchDir dir("fix-save");
        fs::create_directory(dir.path() / "sub");
        const auto file = dir.path() / "sub" / "a.nix";
        write(file, c.now);
        const Tree tree(dir.path());
        const vz::test::ScratchDir state("fix-state");
        Records records(state.path());
        // The record is found by the file's status, so the file has to exist with its final inode
        // first. The mark below then names that record's path, which ties the two together.
        records.keep(status_of(file), file, old_text, new_text);
        mark(file, Mark::of(records.path_of(status_of(file)), old_text, new_text));
        auto source = source_of(tree, "sub/a.nix");
        // Takes the lock on the descriptor inside source, so the turn outlasts the temporary Turns
        // object. It also renews source.status, which recover and the checks below use.
        ASSERT_TRUE(Turns().take(source, file));
        const auto recovery = recover(tree, "sub/a.nix", source, records);
        EXPECT_EQ(marked(file), FileMark::State::none) << c.now;
        EXPECT_EQ(recovery.outcome, c.outcome) << c.now;
        EXPECT_EQ(read(file), c.after) << c.now;
        // The caller goes on working with source after a recovery, so its text has to match what
        // is now on disk.
        EXPECT_EQ(source.text, c.after) << c.now;
        if (c.outcome == Outcome::outdated) {
            // Moved aside, so that it is reported this once.
            EXPECT_EQ(recovery.record, records.path_of(source.status).string() + ".retired");
            EXPECT_TRUE(fs::exists(recovery.record)) << c.now;
        }
        // Holds for each outcome here: the record is either removed or renamed, so a second
        // recover finds none and reports nothing.
        EXPECT_EQ(records.find(source.status), std::nullopt) << c.now;
        EXPECT_EQ(names_in(dir.path() / "sub"), std::vector<std::string>{"a.nix"});
        // Nothing kept: nothing to do.
        EXPECT_EQ(recover(tree, "sub/a.nix", source, records).outcome, Outcome::nothing) << c.now;
    }
}

// A record without a mark on its file: its run stopped before it began to
// write, or after it was done. Whatever the file holds now, the record goes
// without a word.
TEST(Recover, ARecordOfAFileNeverMarkedGoesQuietly) {
    vz::test::ScratchDir dir("fix-save");
    const auto file = dir.path() / "a.nix";
    write(file, "the user's own text\n");
    const Tree tree(dir.path());
    const vz::test::ScratchDir state("fix-state");
    Records records(state.path());
    // The file holds neither of the recorded texts. With a mark that would be outdated, as in the
    // test above; here no mark is put, and the outcome must be nothing.
    records.keep(status_of(file), file, "old text\n", "new text\n");
    auto source = source_of(tree, "a.nix");
    ASSERT_TRUE(Turns().take(source, file));
    EXPECT_EQ(recover(tree, "a.nix", source, records).outcome, Recovery::Outcome::nothing);
    EXPECT_EQ(read(file), "the user's own text\n");
    EXPECT_FALSE(records.has(source.status));
    // An empty directory shows that the record was removed and not moved aside as ".retired".
    EXPECT_EQ(names_in(state.path() / "veltrane-zivi" / "fix-hashes"), std::vector<std::string>{});
}

// A file marked by a rewrite whose record is elsewhere (another user's,
// another state directory, or gone): made good by itself when its text is
// whole or the new text with the rewrite's blanks, and its mark taken off;
// left as it is, marked, when it holds anything else.
TEST(Recover, AFileMarkedByAnotherRunIsMadeGoodWhenItIsWholeElseLeft) {
    const std::string old_text = "old text, which is longer\n";
    const std::string new_text = "new text\n";
    // Only the path written into the mark. This run's own Records stay empty, so recover has
    // nothing but the file and its mark to go by.
    const fs::path elsewhere = "/home/someone/.local/state/veltrane-zivi/fix-hashes/1-2";
    struct Case {
        std::string now;
        Recovery::Outcome outcome;
        std::string after;
    };
    // The same torn text that is completed when the record is there. Without the record the rest
    // of the new text cannot be restored, so it has to be left.
    const std::string torn = new_text.substr(0, 4) + old_text.substr(4);
    for (const auto& c : std::vector<Case>{
             {old_text, Recovery::Outcome::nothing, old_text},
             {new_text, Recovery::Outcome::nothing, new_text},
             {rewrite_image(old_text, new_text), Recovery::Outcome::completed, new_text},
             {torn, Recovery::Outcome::elsewhere, torn},
             {new_text + "a line of the user's\n", Recovery::Outcome::elsewhere, new_text + "a line of the user's\n"}}) {
        vz::test::ScratchDir dir("fix-save");
        const auto file = dir.path() / "a.nix";
        write(file, c.now);
        mark(file, Mark::of(elsewhere, old_text, new_text));
        const Tree tree(dir.path());
        const vz::test::ScratchDir state("fix-state");
        Records records(state.path());
        auto source = source_of(tree, "a.nix");
        ASSERT_TRUE(Turns().take(source, file));
        const auto recovery = recover(tree, "a.nix", source, records);
        EXPECT_EQ(recovery.outcome, c.outcome) << c.now;
        EXPECT_EQ(read(file), c.after);
        EXPECT_EQ(source.text, c.after);
        // The mark must stay along with the torn text, as it still tells where the record of that
        // rewrite is said to be.
        if (c.outcome == Recovery::Outcome::elsewhere) {
            EXPECT_EQ(recovery.record, elsewhere);
            EXPECT_EQ(marked(file), FileMark::State::present);
        } else {
            EXPECT_EQ(marked(file), FileMark::State::none) << c.now;
        }
    }
}

TEST(SaveFile, AFileChangedSinceItWasReadIsLeftAlone) {
    vz::test::ScratchDir dir("fix-save");
    fs::create_directories(dir.path() / "sub");
    fs::create_directories(dir.path() / "elsewhere");
    write(dir.path() / "a.nix", "old");
    write(dir.path() / "sub" / "b.nix", "old");
    write(dir.path() / "elsewhere" / "b.nix", "old");
    const vz::test::ScratchDir state("fix-state");
    Records records(state.path());
    const Tree tree(dir.path());
    // Both files are read before anything changes, so each SourceFile describes a state that is
    // out of date by the time of the save.
    const auto a = source_of(tree, "a.nix");
    const auto b = source_of(tree, "sub/b.nix");
    write(dir.path() / "a.nix", "edited");
    // The directory is swapped for a link after the file was read.
    fs::rename(dir.path() / "sub", dir.path() / "gone");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "sub");
    EXPECT_EQ(save_file(tree, "a.nix", a, "new", records), Saved::changed_on_disk);
    // The open descriptor still leads to the moved file, whose text is still "old", and the file
    // behind the link holds "old" as well. Comparing texts would find no difference; only checking
    // where the path leads does.
    EXPECT_EQ(save_file(tree, "sub/b.nix", b, "new", records), Saved::changed_on_disk);
    EXPECT_EQ(read(dir.path() / "a.nix"), "edited");
    EXPECT_EQ(read(dir.path() / "elsewhere" / "b.nix"), "old");
}

TEST(Turns, AllTheWaitsOfARunTogetherAreBounded) {
    vz::test::ScratchDir dir("fix-save");
    for (const char* name : {"a.nix", "b.nix", "c.nix"}) write(dir.path() / name, name);
    const Tree tree(dir.path());
    // A flock belongs to the open file description, so a second open of the same file conflicts
    // with it even within one process. That is how the test can play the other program.
    const auto held = [&](const char* name) {
        UniqueFd fd(::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
        return fd;
    };
    // One budget for all the calls below: the wait for a.nix, about 50 ms, is taken from the same
    // 300 ms that b.nix and c.nix draw on.
    Turns turns(std::chrono::milliseconds(300));
    auto a = source_of(tree, "a.nix");
    // Our turn comes when the other holder lets go.
    std::optional<UniqueFd> holder(held("a.nix"));
    // Emptying the optional closes the descriptor and so drops the lock. The check that follows is
    // an EXPECT, as leaving the test before join would destroy a running thread and terminate the
    // process.
    std::thread letting_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder.reset();
    });
    EXPECT_TRUE(turns.take(a, dir.path() / "a.nix"));
    letting_go.join();
    // A holder that never lets go takes what is left of the run's time, and
    // the next file held gets none.
    const auto b_holder = held("b.nix");
    const auto c_holder = held("c.nix");
    auto b = source_of(tree, "b.nix");
    auto c = source_of(tree, "c.nix");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(turns.take(b, dir.path() / "b.nix"));
    EXPECT_FALSE(turns.take(c, dir.path() / "c.nix"));
    // The bound is far above the 300 ms budget, so a slow machine does not break it. Both holders
    // keep their locks to the end of the test, so a take that waited without a limit would not
    // return at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A file no one holds is still ours at once.
    auto free = source_of(tree, "a.nix");
    // Closing this descriptor ends the turn taken on a.nix above. Otherwise the new SourceFile,
    // opened separately, would have to wait for it with no time left. That take must succeed on a
    // spent budget, so a free lock must not need any.
    a.fd.reset();
    EXPECT_TRUE(turns.take(free, dir.path() / "a.nix"));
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
    // The first class that fits decides alone: owner, then group, then others. Owner 1000 with
    // 0464 is refused although the group may write, and group 50 with 0646 is refused although
    // others may. With owner and group both 7 the user is one of the others, so 0646 allows
    // writing and 0664 does not.
    for (const auto& c : std::vector<Case>{{1000, 7, 0644, true},
                                           {1000, 1000, 0444, false},
                                           {1000, 1000, 0464, false},
                                           {7, 50, 0464, true},
                                           {7, 50, 0646, false},
                                           {7, 7, 0646, true},
                                           {7, 7, 0664, false}}) {
        // Only this copy of the status is altered, so the cases need no root. The file on disk
        // stays one that the process itself may write, which leaves the mode bits to decide.
        struct stat status = status_of(file);
        status.st_uid = c.uid;
        status.st_gid = c.gid;
        status.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(user.may_write(fd.get(), status), c.writable) << c.uid << " " << c.gid << " " << std::oct << c.mode;
    }
    // The process itself is judged by the system, which also knows read-only file systems.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    // With mode 0444 the system refuses even the owner, while root passes over the permission
    // bits, so the expected answer depends on who runs the test.
    EXPECT_EQ(Writer().may_write(fd.get(), status_of(file)), ::geteuid() == 0);
}

}  // namespace
}  // namespace vz::command::fix_hashes
