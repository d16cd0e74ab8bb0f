/*
 * Checks line splitting, file reading and hash matching against small inputs built on the spot.
 * The reading tests lay out real files in a scratch directory and go through read_source, which
 * opens, reads and checks the text in one call. It answers in two ways, and both are covered: a
 * path with nothing to read comes back as an Unreachable value, while content that cannot be
 * accepted is thrown as an Error. The Scanner test needs no files, since it passes expressions to
 * find as strings.
 */
#include "command/fix/hashes/scan.hpp"

#include "command/fix/hashes/test_support.hpp"
#include "error/error.hpp"
#include "util/regular_file.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vz::command::fix_hashes {
namespace {

using test::write;
TEST(SplitLines, JoiningGivesTheTextBack) {
    for (std::string text : {"", "a", "a\n", "a\r\nb\r\n", "\n\n", "x\ny"}) {
        const auto lines = split_lines(text);
        std::string joined;
        // The separator goes before each line but the first, so the empty last line is what
        // restores a final newline: "a\n" splits into "a" and "", which join to "a\n".
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + std::string(lines[i]);
        EXPECT_EQ(joined, text);
    }
    EXPECT_EQ(split_lines("a\r\n").size(), 2u);
    EXPECT_EQ(split_lines("a\r\n")[0], "a\r");
}

TEST(ReadSource, ReadsRegularFilesBeneathTheRootWithoutFollowingLinks) {
    vz::test::ScratchDir dir("fix-scan");
    const auto root = dir.path() / "root";
    // This directory and the FIFO below bear .nix names too, so only their file type can rule them
    // out.
    std::filesystem::create_directories(root / "dir.nix");
    std::filesystem::create_directories(dir.path() / "outside");
    write(root / "a.nix", "x\r\ny");
    write(dir.path() / "outside" / "b.nix", "b");
    std::filesystem::create_symlink(root / "a.nix", root / "link.nix");
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "sub");
    std::filesystem::create_directory_symlink("../outside", root / "relative");
    // No writer ever opens this FIFO, so a blocking open in open_source would hang the test here.
    ASSERT_EQ(::mkfifo((root / "fifo.nix").c_str(), 0600), 0);
    const Tree tree(root);

    auto source = read_source(tree, "a.nix");
    ASSERT_TRUE(std::holds_alternative<SourceFile>(source));
    EXPECT_EQ(std::get<SourceFile>(source).text, "x\r\ny");
    // Leaving the root with ".." counts as through_link although no link is involved, and using a
    // regular file as a directory (a.nix/x.nix) counts as gone.
    const std::vector<std::pair<std::string, Unreachable>> cases = {
        {"link.nix", Unreachable::through_link},    {"sub/b.nix", Unreachable::through_link},
        {"relative/b.nix", Unreachable::through_link}, {"../outside/b.nix", Unreachable::through_link},
        {"dir.nix", Unreachable::gone},             {"fifo.nix", Unreachable::gone},
        {"missing.nix", Unreachable::gone},         {"a.nix/x.nix", Unreachable::gone},
    };
    for (const auto& [relative, why] : cases) {
        const auto result = read_source(tree, relative);
        ASSERT_TRUE(std::holds_alternative<Unreachable>(result)) << relative;
        EXPECT_EQ(std::get<Unreachable>(result), why) << relative;
    }
}

TEST(ReadSource, RefusesTextThatIsNotUtf8) {
    vz::test::ScratchDir dir("fix-scan");
    // The byte 0xff cannot occur anywhere in UTF-8, so this one character is enough for check_utf8
    // to throw.
    write(dir.path() / "bad.nix", "a = \"\xff\";");
    try {
        read_source(Tree(dir.path()), "bad.nix");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(e.alternate().find("stream did not contain valid UTF-8"), std::string::npos) << e.alternate();
    }
}

TEST(ReadSource, RefusesAFileLargerThanTheLimit) {
    vz::test::ScratchDir dir("fix-scan");
    write(dir.path() / "large.nix", "");
    // One byte over the limit is the smallest size that must be refused; growing an empty file
    // avoids building 64 MiB of text in memory.
    std::filesystem::resize_file(dir.path() / "large.nix", kSourceLimit + 1);
    try {
        read_source(Tree(dir.path()), "large.nix");
        ADD_FAILURE() << "the whole file was read";
    } catch (const Error& e) {
        // read_text adds its own context before rethrowing, so the typed cause and the added
        // message must both still be found.
        EXPECT_NE(e.find<FileTooLarge>(), nullptr) << e.alternate();
        EXPECT_NE(e.alternate().find("Failed to read"), std::string::npos) << e.alternate();
    }
}

TEST(Scanner, AHashBetweenPairsOfSingleQuotesOnlyWhereTheyAreTheWholeString) {
    const std::string bad = fix_hashes::test::kBad[1];
    const auto map = build_search_replace(
        {fix_hashes::test::mismatch_event(fix_hashes::test::kDrv, {bad}, fix_hashes::test::kGood)}, false);
    // The scanner keeps a reference to the map, and its matches point into it, so the map has to
    // outlive both.
    const Scanner scanner(map);
    // What follows the hash, and whether the match is kept.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"''", true},
        {"'';", true},
        {"''\n", true},
        // ''$, ''' and ''\ go on with the string rather than end it.
        {"''${x}'';", false},
        {"''' x'';", false},
        {"''\\n'';", false},
        {"''$x'';", false},
    };
    for (const auto& [rest, kept] : cases) {
        const std::string expression = "{ x }: { h = ''" + bad + rest + " }";
        const auto matches = scanner.find(expression, Syntax::nix);
        EXPECT_EQ(matches.size(), kept ? 1u : 0u) << expression;
    }
}

}  // namespace
}  // namespace vz::command::fix_hashes
