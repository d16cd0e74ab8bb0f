#include "command/fix/hashes/mark.hpp"

#include <gtest/gtest.h>

#include <string>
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
    EXPECT_EQ(parse_mark(format_mark(odd))->record, odd.record);
}

TEST(Mark, WholeOnlyForTheOldOrTheNewText) {
    const auto mark = Mark::of("/r/1-2", "old text\n", "new\n");
    EXPECT_TRUE(mark.whole("old text\n"));
    EXPECT_TRUE(mark.whole("new\n"));
    EXPECT_FALSE(mark.whole("new\n     "));
    EXPECT_FALSE(mark.whole("new text\n"));
    EXPECT_FALSE(mark.whole(""));
    FileMark none;
    EXPECT_FALSE(none.unfinished("anything"));
    const FileMark unreadable{FileMark::State::present, std::nullopt};
    EXPECT_TRUE(unreadable.unfinished("old text\n"));
    const FileMark present{FileMark::State::present, mark};
    EXPECT_FALSE(present.unfinished("new\n"));
    EXPECT_TRUE(present.unfinished("new\n     "));
}

TEST(Mark, AnythingElseIsNoMark) {
    const auto text = format_mark(Mark::of("/r/1-2", "a", "b"));
    for (const auto& bad : std::vector<std::string>{
             "", text.substr(0, text.size() - 1), text + "x", "veltrane-zivi fix hashes mark 2\n" + text.substr(32),
             "veltrane-zivi fix hashes mark 1\nrecord 99 /r/1-2\n"}) {
        EXPECT_FALSE(parse_mark(bad)) << bad;
    }
}

}  // namespace
}  // namespace vz::command::fix_hashes
