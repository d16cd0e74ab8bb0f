/*
 * Checks the JSON report in two halves: report_json on hand-made values, for the exact bytes of
 * the document, and fix_hashes_json on scratch files, for what is found and what is passed over.
 * The second half builds a listing and a shared search map, runs the job to its end and compares
 * both the returned report and the messages on stderr.
 */
#include "command/fix/hashes/json.hpp"

#include "command/fix/hashes/test_support.hpp"
#include "error/error.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vz::command::fix_hashes {
namespace {

TEST(ReportJson, EmptyReport) { EXPECT_EQ(report_json({}), "{\"version\":\"v1\",\"files\":[]}\n"); }

TEST(ReportJson, CompactWithMembersInOrderAndEscapes) {
    std::vector<FileFix> files{
        FileFix{"dir/q\"uote\x01.nix",
                {Fix{3, "\"h\"", {Mismatch{test::kDrv, "\"g\""}, Mismatch{test::kOtherDrv, "\"é\""}}}}}};
    EXPECT_EQ(report_json(files),
              "{\"version\":\"v1\",\"files\":[{\"file\":\"dir/q\\\"uote\\u0001.nix\",\"fixes\":[{\"line\":3,"
              "\"found\":\"\\\"h\\\"\",\"mismatches\":[{\"derivation\":\"" + test::kDrv +
                  "\",\"replacement\":\"\\\"g\\\"\"},{\"derivation\":\"" + test::kOtherDrv +
                  "\",\"replacement\":\"\\\"é\\\"\"}]}]}]}\n");
    // The path alone is enough to throw, even though the file has no fixes.
    std::vector<FileFix> bad{FileFix{"\xff.nix", {}}};
    try {
        report_json(bad);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "path contains invalid UTF-8 characters");
    }
}

TEST(FixHashesJson, ListsEveryMatchInListingOrder) {
    vz::test::ScratchDir dir("fix-json");
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return ListingEntry{dir.path() / name, name, dir.path()};
    };
    // The reported text includes the quotes, so the expected value carries them too.
    const std::string h = "\"" + test::kBad[3] + "\"";
    std::vector<ListingEntry> entries{
        write("b.nix", "a = " + h + "; b = " + h + ";\r\nc = lib.fakeHash;\n"),
        write("none.nix", "nothing here\n"),
        write("a.json", "{\"hash\": " + h + "}"),
        ListingEntry{dir.path() / "deleted.nix", "deleted.nix", dir.path()},
        ListingEntry{dir.path() / "link.nix", "link.nix", dir.path()},
    };
    // The link leads to b.nix, which has matches, so it must be named. deleted.nix was never
    // written and must leave no trace in the messages or the report.
    std::filesystem::create_symlink(dir.path() / "b.nix", dir.path() / "link.nix");
    std::vector<shared::ResponseEvents> events{
        test::mismatch_event(test::kDrv, test::kBad, test::kGood),
        test::mismatch_event(test::kOtherDrv, test::kBad, test::kOtherGood),
        test::mismatch_event(test::kDrv, {std::string(kZeroSha256)}, test::kGood)};
    // With false `lib.fakeHash` is not searched for, so b.nix gives two fixes and not three,
    // despite the event for kZeroSha256.
    const auto map = std::make_shared<const SearchMap>(build_search_replace(std::move(events), false));
    testing::internal::CaptureStderr();
    const auto report = rt::test::run(fix_hashes_json(entries, map));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skipping link.nix: its path goes through a symbolic link\n");
    EXPECT_EQ(report.unsearched, std::vector<std::string>{"link.nix"});
    const auto& files = report.files;
    // Only b.nix and a.json remain, in listing order and not sorted by name; none.nix was searched
    // and had no match.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file, "b.nix");
    ASSERT_EQ(files[0].fixes.size(), 2u);
    EXPECT_EQ(files[0].fixes[1].line, 1u);
    EXPECT_EQ(files[0].fixes[1].found, h);
    // Both derivations reported the same wrong hash, so one place in the file carries two
    // candidates, in the order of the events.
    ASSERT_EQ(files[0].fixes[0].mismatches.size(), 2u);
    EXPECT_EQ(files[0].fixes[0].mismatches[1].replacement, "\"" + test::kOtherGood + "\"");
    EXPECT_EQ(files[1].file, "a.json");

    // The byte 0xc3 starts a two-byte character and 0x28 cannot continue it. A file that was read
    // but is not UTF-8 ends the whole report with an error, unlike the entries passed over above.
    std::ofstream(dir.path() / "none.nix", std::ios::binary) << "\xc3\x28";
    EXPECT_THROW(rt::test::run(fix_hashes_json(entries, map)), Error);
}

TEST(FixHashesJson, NamesTheFilesThatCouldNotBeSearched) {
    vz::test::ScratchDir dir("fix-json");
    std::vector<ListingEntry> entries;
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"endless.nix", test::kEndlessSearch}, {"plain.nix", "\"a\""}}) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        entries.push_back(ListingEntry{dir.path() / name, name, dir.path()});
    }
    // The map finds `"a"` in plain.nix but fails on the text of endless.nix, which comes first, so
    // the run must go on after the failure.
    const auto map = std::make_shared<const SearchMap>(test::map_with_an_endless_search());
    testing::internal::CaptureStderr();
    const auto report = rt::test::run(fix_hashes_json(entries, map));
    // Only the start of the message is compared, as the rest comes from the regex library.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Skipping endless.nix: Regular expression matching failed: ", 0),
              0u);
    EXPECT_EQ(report.unsearched, std::vector<std::string>{"endless.nix"});
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].file, "plain.nix");
}

}  // namespace
}  // namespace vz::command::fix_hashes
