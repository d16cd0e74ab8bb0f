/*
 * Runs fix_hashes_user over scratch files and checks the bytes left on disk, the questions put to
 * the fixer and the messages printed. A test fills a Fixture with files and a listing, gets a
 * search map, and passes both to the loop with a fixer that answers from a script, decides by
 * itself or edits a file in the middle of the run. The order of the listing matters: scripted
 * answers are used up in that order, and the tests about failures rely on it to tell earlier files
 * from later ones.
 */
#include "command/fix/hashes/hashes.hpp"

#include "command/fix/hashes/fixers/automatic.hpp"
#include "command/fix/hashes/test_support.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

namespace vz::command::fix_hashes {
namespace {

namespace fs = std::filesystem;

// Answers from a script and remembers what it was asked.
struct ScriptedFixer final : Fixer {
    std::deque<std::optional<std::size_t>> answers;  // none: no; k: candidate k
    std::vector<std::string> asked;
    std::vector<std::string> reports;
    int cleanups = 0;

    // The script must hold an answer for each question the test expects, since front() on an empty
    // deque is undefined. A question too many is therefore not a plain test failure.
    std::optional<std::size_t> next() {
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void cleanup() override { ++cleanups; }
    // Having an answer means yes here and the number itself is ignored, so 0 accepts just as 1
    // would.
    bool should_fix_single(const MatchContext& context, const Replacement&) override {
        asked.push_back(describe(context));
        return next().has_value();
    }
    // The number picks the candidate by its place in the list, and no answer declines the match.
    // at() throws if the script names a candidate that was not offered.
    std::optional<std::string> fix_multiple(const MatchContext& context,
                                            const std::vector<const Replacement*>& candidates) override {
        asked.push_back(describe(context) + " of " + std::to_string(candidates.size()));
        auto answer = next();
        if (!answer) return std::nullopt;
        return candidates.at(*answer)->expected;
    }
    void report_changes(const fs::path& display, std::vector<std::string> messages) override {
        for (const auto& message : messages) reports.push_back(display.string() + " " + message);
    }
    static std::string describe(const MatchContext& c) {
        return std::to_string(c.line_number) + ":" + std::to_string(c.start) + " " + std::to_string(c.before.size()) +
               "/" + std::to_string(c.after.size());
    }
};

struct Fixture {
    vz::test::ScratchDir dir{"fix-user"};
    // What the runs keep while they write goes here.
    vz::test::ScratchDir state{"fix-state"};
    // Must stay below `state`, as members are initialised in order of declaration and this one
    // uses the path of that directory.
    test::ScopedEnv state_home{"XDG_STATE_HOME", state.path().c_str()};
    std::vector<ListingEntry> entries;

    // The permissions are set after the file is written because the umask applies when it is
    // created. The returned reference lasts only until the next add, which may move the entries.
    ListingEntry& add(const std::string& name, const std::string& text, fs::perms perms = fs::perms(0644)) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        fs::permissions(dir.path() / name, perms);
        return entries.emplace_back(ListingEntry{dir.path() / name, name, dir.path()});
    }
};

// The fourth spelling of the wrong hash and the good hash, both with the double quotes that stand
// around them in the files.
const std::string H = "\"" + test::kBad[3] + "\"";
const std::string G = "\"" + test::kGood + "\"";

TEST(FixHashesUser, RewritesAcceptedMatchesKeepingEveryOtherByte) {
    Fixture f;
    // Two matches on one line: the first in double quotes, the second in Nix's two-apostrophe
    // quotes. Applying the first must not spoil the position of the second if the two hashes
    // differ in length.
    f.add("crlf.nix", "a\r\nh = " + H + "; i = ''" + test::kBad[3] + "'';\r\nc\r\n", fs::perms(0640));
    f.add("plain.nix", "h = lib.fakeHash;");
    f.add("declined.nix", "x = " + H + ";\n");
    std::vector<shared::ResponseEvents> events{
        test::mismatch_event(test::kDrv, test::kBad, test::kGood),
        test::mismatch_event(test::kDrv, {std::string(kZeroSha256)}, test::kGood)};
    // With true the map also finds `lib.fakeHash`, which plain.nix needs. The JSON test builds its
    // map with false and gets no fix for that text.
    const auto map = build_search_replace(std::move(events), true);
    ScriptedFixer fixer;
    // Two answers go to crlf.nix, one to plain.nix, and the last one declines declined.nix.
    fixer.answers = {0, 0, 0, std::nullopt};
    rt::test::run(fix_hashes_user(f.entries, map, 5, 0, fixer));

    // The match takes in its quotes, so the apostrophes give way to the double quotes of G, while
    // the CRLF line ends stay.
    EXPECT_EQ(test::read(f.dir.path() / "crlf.nix"), "a\r\nh = " + G + "; i = " + G + ";\r\nc\r\n");
    EXPECT_EQ(fs::status(f.dir.path() / "crlf.nix").permissions(), fs::perms(0640));
    EXPECT_EQ(test::read(f.dir.path() / "plain.nix"), "h = " + G + ";");
    EXPECT_EQ(test::read(f.dir.path() / "declined.nix"), "x = " + H + ";\n");
    // The second match starts after `h = ` (4 bytes), H and `; i = ` (6 bytes), which makes 10 +
    // H.size(). Both positions are those of the text before any change.
    EXPECT_EQ(fixer.asked, (std::vector<std::string>{"2:4 1/0", "2:" + std::to_string(10 + H.size()) + " 1/0",
                                                     "1:4 0/0", "1:4 0/0"}));
    // Messages name the hashes without their quotes, and the declined file brings none.
    EXPECT_EQ(fixer.reports, (std::vector<std::string>{
                                 "crlf.nix on line 2: changed `" + test::kBad[3] + "` to `" + test::kGood + "`",
                                 "crlf.nix on line 2: changed `" + test::kBad[3] + "` to `" + test::kGood + "`",
                                 "plain.nix on line 1: changed `lib.fakeHash` to `" + test::kGood + "`"}));
    EXPECT_EQ(fixer.cleanups, 1);
}

TEST(FixHashesUser, SeveralCandidatesAndOverlappingEntries) {
    Fixture f;
    f.add("a.nix", "1\n2\n3\nh = " + H + ";\n5");
    // Two entries match the same text; the second cannot apply once the first did.
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, test::kBad, test::kGood),
                                               test::mismatch_event(test::kOtherDrv, test::kBad, test::kOtherGood),
                                               test::mismatch_event(test::kDrv, {test::kBad[3]}, test::kGood)};
    const auto map = build_search_replace(std::move(events), true);
    ScriptedFixer fixer;
    // A single answer is enough, because the overlapping entry must be dropped without a question.
    // Answer 1 picks the second candidate, kOtherGood.
    fixer.answers = {1};
    rt::test::run(fix_hashes_user(f.entries, map, 2, 3, fixer));
    EXPECT_EQ(fixer.asked, (std::vector<std::string>{"4:4 2/1 of 2"}));
    EXPECT_EQ(test::read(f.dir.path() / "a.nix"), "1\n2\n3\nh = \"" + test::kOtherGood + "\";\n5");
}

TEST(FixHashesUser, AutomaticReportsAndSkipsAmbiguousMatches) {
    Fixture f;
    f.add("one.nix", "h = " + H + ";\n");
    f.add("three.nix", H + "\n" + H + H + "\n");
    f.add("ambiguous.nix", "x = \"" + test::kBad[0] + "\";\n");
    // Two derivations report kBad[0] with the same good hash, and Automatic still leaves
    // ambiguous.nix alone.
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, {test::kBad[3]}, test::kGood),
                                               test::mismatch_event(test::kDrv, {test::kBad[0]}, test::kGood),
                                               test::mismatch_event(test::kOtherDrv, {test::kBad[0]}, test::kGood)};
    const auto map = build_search_replace(std::move(events), false);
    std::string printed;
    Automatic fixer([&printed](std::string_view text) { printed += text; });
    rt::test::run(fix_hashes_user(f.entries, map, 5, 3, fixer));
    const std::string change = "changed `" + test::kBad[3] + "` to `" + test::kGood + "`";
    // A file with one change gets a single line, while three.nix with its three changes gets a
    // heading and a bullet for each, in text order.
    EXPECT_EQ(printed, "In one.nix on line 1: " + change + "\nIn three.nix:\n* on line 1: " + change +
                                  "\n* on line 2: " + change + "\n* on line 2: " + change + "\n");
    EXPECT_EQ(test::read(f.dir.path() / "three.nix"), G + "\n" + G + G + "\n");
    EXPECT_EQ(test::read(f.dir.path() / "ambiguous.nix"), "x = \"" + test::kBad[0] + "\";\n");
}

// Changes the first file while the fixer is being asked about it.
struct Meddler final : Fixer {
    fs::path victim;
    bool should_fix_single(const MatchContext&, const Replacement&) override {
        // Appends once only: the path is cleared afterwards, so the question about second.nix
        // changes nothing on disk. The edit lands after the loop has read first.nix and before it
        // can write it.
        if (!victim.empty()) std::ofstream(victim, std::ios::binary | std::ios::app) << "# edited\n";
        victim.clear();
        return true;
    }
    std::optional<std::string> fix_multiple(const MatchContext&, const std::vector<const Replacement*>&) override {
        return std::nullopt;
    }
};

TEST(FixHashesUser, AFileChangedWhileAskingIsLeftAloneAndTheOthersGoOn) {
    Fixture f;
    f.add("first.nix", "h = " + H + ";\n");
    f.add("second.nix", "h = " + H + ";\n");
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, test::kBad, test::kGood)};
    const auto map = build_search_replace(std::move(events), false);
    Meddler fixer;
    fixer.victim = f.dir.path() / "first.nix";
    // The error comes at the end of the loop, which is why second.nix can be checked as rewritten
    // after the catch.
    try {
        rt::test::run(fix_hashes_user(f.entries, map, 5, 3, fixer));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(e.display().find("first.nix"), std::string::npos) << e.display();
    }
    // The appended line survives and the old hash is still there, so the accepted change was
    // dropped rather than written over the edit.
    EXPECT_EQ(test::read(f.dir.path() / "first.nix"), "h = " + H + ";\n# edited\n");
    EXPECT_EQ(test::read(f.dir.path() / "second.nix"), "h = " + G + ";\n");
}

TEST(FixHashesUser, NeverReadsOrWritesThroughALink) {
    Fixture f;
    const auto project = f.dir.path() / "project";
    const auto outside = f.dir.path() / "outside";
    fs::create_directories(project);
    fs::create_directories(outside);
    const std::string text = "h = " + H + ";\n";
    std::ofstream(outside / "x.nix", std::ios::binary) << text;
    std::ofstream(project / "a.nix", std::ios::binary) << text;
    // The target is relative to the directory that holds the link, so `sub` leads to the outside
    // directory next to the project. The entry for sub/x.nix has the link in the middle of its
    // path, not at its end.
    fs::create_directory_symlink("../outside", project / "sub");
    f.entries = {ListingEntry{project / "sub" / "x.nix", "sub/x.nix", project},
                 ListingEntry{project / "a.nix", "a.nix", project}};
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, test::kBad, test::kGood)};
    const auto map = build_search_replace(std::move(events), false);
    ScriptedFixer fixer;
    // One answer, meant for a.nix; the linked file must not be asked about.
    fixer.answers = {0};
    testing::internal::CaptureStderr();
    try {
        rt::test::run(fix_hashes_user(f.entries, map, 5, 3, fixer));
        ADD_FAILURE() << "the run ended well";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Files that were left as they are: sub/x.nix");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Skipping sub/x.nix: its path goes through a symbolic link\n");
    EXPECT_EQ(test::read(outside / "x.nix"), text);
    // Still one entry outside: no helper or replacement file was put there either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(test::read(project / "a.nix"), "h = " + G + ";\n");
}

TEST(FixHashesUser, UnderSudoOnlyWhatTheUserCouldWriteIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The uid in the messages below comes from here. Root is needed because the files are given to
    // another user.
    const test::ScopedEnv uid("SUDO_UID", "1234");
    const test::ScopedEnv gid("SUDO_GID", "1234");
    Fixture f;
    const std::string text = "h = " + H + ";\n";
    f.add("mine.nix", text);
    // Owned by uid 1234 but without the write bit, whereas roots.nix has the write bit for an
    // owner who is root. Each fails for that user for a different reason, although root itself
    // could write both.
    f.add("read-only.nix", text, fs::perms(0444));
    f.add("roots.nix", text);
    for (const char* name : {"mine.nix", "read-only.nix"})
        ASSERT_EQ(::chown((f.dir.path() / name).c_str(), 1234, 1234), 0);
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, test::kBad, test::kGood)};
    const auto map = build_search_replace(std::move(events), false);
    ScriptedFixer fixer;
    fixer.answers = {0};
    testing::internal::CaptureStderr();
    try {
        rt::test::run(fix_hashes_user(f.entries, map, 5, 3, fixer));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Files that were left as they are: read-only.nix, roots.nix");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Skipping read-only.nix: it is not writable by the user who ran sudo (uid 1234)\n"
              "Skipping roots.nix: it is not writable by the user who ran sudo (uid 1234)\n");
    // Files the user cannot write are dropped before the fixer is asked, so the question is about
    // mine.nix alone.
    EXPECT_EQ(fixer.asked.size(), 1u);
    EXPECT_EQ(test::read(f.dir.path() / "mine.nix"), "h = " + G + ";\n");
    // The rewrite runs as root and must still leave the mode and the owner as they were.
    EXPECT_EQ(fs::status(f.dir.path() / "mine.nix").permissions(), fs::perms(0644));
    struct stat status {};
    ASSERT_EQ(::stat((f.dir.path() / "mine.nix").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    for (const char* name : {"read-only.nix", "roots.nix"}) EXPECT_EQ(test::read(f.dir.path() / name), text) << name;
}

TEST(FixHashesUser, AFileThatCannotBeSearchedIsLeftAloneAndTheOthersGoOn) {
    Fixture f;
    // The text holds a match after the part that defeats the search, so an unchanged file shows
    // that no partial result was applied.
    f.add("endless.nix", test::kEndlessSearch + "h = \"a\";\n");
    f.add("plain.nix", "h = \"a\";\n");
    const auto map = test::map_with_an_endless_search();
    ScriptedFixer fixer;
    fixer.answers = {0};
    testing::internal::CaptureStderr();
    try {
        rt::test::run(fix_hashes_user(f.entries, map, 5, 3, fixer));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Files that were left as they are: endless.nix");
    }
    // rfind with position 0 tests for a prefix; the rest of the message is the regex library's own
    // wording and is not pinned.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Skipping endless.nix: Regular expression matching failed: ", 0),
              0u);
    EXPECT_EQ(test::read(f.dir.path() / "endless.nix"), test::kEndlessSearch + "h = \"a\";\n");
    EXPECT_EQ(test::read(f.dir.path() / "plain.nix"), "h = " + G + ";\n");
}

TEST(FixHashesUser, ANonUtf8FileStopsTheRunAfterEarlierFilesWereWritten) {
    Fixture f;
    f.add("good.nix", "h = " + H + ";\n");
    // The byte 0xff never occurs in UTF-8. Unlike a skipped file, this one ends the run at once.
    f.add("bad.nix", "\xff");
    f.add("later.nix", "h = " + H + ";\n");
    std::vector<shared::ResponseEvents> events{test::mismatch_event(test::kDrv, test::kBad, test::kGood)};
    const auto map = build_search_replace(std::move(events), false);
    ScriptedFixer fixer;
    // The second answer is spare: if the loop did go on to later.nix, the file would be rewritten
    // and the check below would fail.
    fixer.answers = {0, 0};
    EXPECT_THROW(rt::test::run(fix_hashes_user(f.entries, map, 5, 3, fixer)), Error);
    EXPECT_EQ(test::read(f.dir.path() / "good.nix"), "h = " + G + ";\n");
    EXPECT_EQ(test::read(f.dir.path() / "later.nix"), "h = " + H + ";\n");
    // cleanup must run once even when the loop is left by an exception.
    EXPECT_EQ(fixer.cleanups, 1);
}

}  // namespace
}  // namespace vz::command::fix_hashes
