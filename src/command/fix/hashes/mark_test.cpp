/*
 * Checks marks on texts in memory, without putting one on a file. The written form is parsed back,
 * judge is given the texts a rewrite can leave behind and near misses of them, and parse_mark is
 * fed values it must refuse. The advice for a torn file is searched for its key phrases; there
 * left_torn does look at the file system for the record.
 */
#include "command/fix/hashes/mark.hpp"

#include "platform/file_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vz::command::fix_hashes {
namespace {

TEST(Mark, ReadsBackWhatItWrote) {
    const auto mark = Mark::of("/home/someone/.local/state/veltrane-zivi/fix-hashes/1-2", "old\n", "new text\n");
    const auto parsed = parse_mark(format_mark(mark));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->record, mark.record);
    EXPECT_EQ(parsed->old_size, 4u);
    EXPECT_EQ(parsed->new_size, 9u);
    EXPECT_EQ(parsed->old_digest, mark.old_digest);
    EXPECT_EQ(parsed->new_digest, mark.new_digest);
    // A path with a line break in it stays one path.
    const auto odd = Mark::of("/home/a\nb/1-2", "", "x");
    // The path is 13 bytes with its line break, and the length before it makes the parser take
    // them all. The empty old text has size 0 but still a full digest.
    EXPECT_EQ(parse_mark(format_mark(odd))->record, odd.record);
}

TEST(Mark, WholeOnlyForTheOldOrTheNewText) {
    const auto mark = Mark::of("/r/1-2", "old text\n", "new\n");
    EXPECT_TRUE(mark.whole("old text\n"));
    EXPECT_TRUE(mark.whole("new\n"));
    // Nine bytes, as long as the old text, so here and in the next check only the digest can tell
    // them apart.
    EXPECT_FALSE(mark.whole("new\n     "));
    EXPECT_FALSE(mark.whole("new text\n"));
    EXPECT_FALSE(mark.whole(""));
}

TEST(Mark, JudgesTheTextByItself) {
    const auto mark = Mark::of("/r/1-2", "old text\n", "new\n");
    const FileMark present{FileMark::State::present, mark};
    const FileMark unreadable{FileMark::State::present, std::nullopt};
    const FileMark unsupported{FileMark::State::unsupported, std::nullopt};
    // The torn rows of `present` each break padded in one way: 8 bytes instead of 9, a last byte
    // that is no blank, words where blanks belong, a changed byte in the new part.
    for (const auto& [file, text, judged] : std::vector<std::tuple<FileMark, std::string, Marked>>{
             {FileMark{}, "anything", Marked::unmarked},
             {unsupported, "anything", Marked::unmarked},
             {unreadable, "old text\n", Marked::torn},
             {present, "old text\n", Marked::whole},
             {present, "new\n", Marked::whole},
             // The image before the cut: the new text and blanks to the old length.
             {present, "new\n     ", Marked::padded},
             {present, "new\n    ", Marked::torn},
             {present, "new\n    x", Marked::torn},
             {present, "new\ntext\n", Marked::torn},
             {present, "nex\n     ", Marked::torn},
         }) {
        EXPECT_EQ(file.judge(text), judged) << text;
    }
    // A longer new text leaves no blanks: only its whole texts count.
    const FileMark longer{FileMark::State::present, Mark::of("/r/1-2", "old\n", "new text\n")};
    // Four bytes fit the old size but not its digest, and padded declines because the new text's 9
    // bytes are not fewer than 4.
    EXPECT_EQ(longer.judge("new "), Marked::torn);
    EXPECT_EQ(longer.judge("new text\n"), Marked::whole);
}

TEST(Mark, ATornFileIsNamedWithWhatToDo) {
    const auto gone = left_torn("/nowhere/veltrane-zivi/fix-hashes/1-2", "/p/it's.nix");
    EXPECT_NE(gone.find("no record of its old text is left"), std::string::npos) << gone;
    EXPECT_NE(gone.find("extended attribute " + platform::attribute_name("veltrane-zivi.fix-hashes")),
              std::string::npos)
        << gone;
    const auto removal = platform::attribute_removal("veltrane-zivi.fix-hashes", "'/p/it'\\''s.nix'");
    EXPECT_NE(gone.find("`" + removal + "`"), std::string::npos) << gone;
    // The root directory exists wherever this runs, so lstat succeeds and the message names a
    // record still in place.
    const auto kept = left_torn("/", "/p/a.nix");
    EXPECT_NE(kept.find("its old text is in /"), std::string::npos) << kept;
    const auto unreadable = left_torn("", "/p/a.nix");
    EXPECT_NE(unreadable.find("which cannot be read"), std::string::npos) << unreadable;
}

TEST(Mark, AnythingElseIsNoMark) {
    const auto text = format_mark(Mark::of("/r/1-2", "a", "b"));
    // After the empty value: a missing final line break, text after it, another first line (the
    // real one is 32 bytes), and a path length of 99 with 7 bytes left.
    for (const auto& bad : std::vector<std::string>{
             "", text.substr(0, text.size() - 1), text + "x", "veltrane-zivi fix hashes mark 2\n" + text.substr(32),
             "veltrane-zivi fix hashes mark 1\nrecord 99 /r/1-2\n"}) {
        EXPECT_FALSE(parse_mark(bad)) << bad;
    }
}

}  // namespace
}  // namespace vz::command::fix_hashes
