#include "command/fix/hashes/scan.hpp"

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vz::command::fix_hashes {
namespace {

void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SplitLines, JoiningGivesTheTextBack) {
    for (std::string text : {"", "a", "a\n", "a\r\nb\r\n", "\n\n", "x\ny"}) {
        const auto lines = split_lines(text);
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + std::string(lines[i]);
        EXPECT_EQ(joined, text);
    }
    EXPECT_EQ(split_lines("a\r\n").size(), 2u);
    EXPECT_EQ(split_lines("a\r\n")[0], "a\r");
}

TEST(ReadSource, ReadsRegularFilesAndSkipsWhatIsNotOne) {
    test::ScratchDir dir("fix-scan");
    const auto file = dir.path() / "a.nix";
    write(file, "x\r\ny");
    auto source = read_source(file);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->text, "x\r\ny");
    EXPECT_TRUE(unchanged_on_disk(file, source->status));
    write(file, "x\r\nyz");
    EXPECT_FALSE(unchanged_on_disk(file, source->status));

    std::filesystem::create_symlink(file, dir.path() / "link.nix");
    std::filesystem::create_directory(dir.path() / "sub.nix");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.nix").c_str(), 0600), 0);
    for (const char* name : {"link.nix", "sub.nix", "fifo.nix", "missing.nix"})
        EXPECT_FALSE(read_source(dir.path() / name)) << name;
}

TEST(ReadSource, RefusesTextThatIsNotUtf8) {
    test::ScratchDir dir("fix-scan");
    write(dir.path() / "bad.nix", "a = \"\xff\";");
    try {
        read_source(dir.path() / "bad.nix");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(e.alternate().find("stream did not contain valid UTF-8"), std::string::npos) << e.alternate();
    }
}

}  // namespace
}  // namespace vz::command::fix_hashes
