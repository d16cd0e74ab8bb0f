/*
 * Pins down the decisions of the default-profile migration with tables of inputs and expected
 * results, so that a changed rule shows up as a failing row. Paths are only composed and compared,
 * so nothing has to exist on disk and no Nix command runs. The tests go from reading and ordering
 * generation links, through the record, to numbering and placing the copies, and end with which
 * per-user generation is in use and whether the profile may move. They share two constant roots
 * and a listing helper but no changing state, so their order does not matter.
 */
#include "profile/migration_plan.hpp"

#include <gtest/gtest.h>

namespace vz::profile::migration_plan {
namespace {

namespace fs = std::filesystem;

// Relative link texts are resolved against this directory, so `default-1-link` and
// `/nix/var/nix/profiles/default-1-link` name the same generation in the cases below.
const fs::path kRoot = "/nix/var/nix/profiles";
const fs::path kPerUser = "/nix/var/nix/profiles/per-user/root";

// Keeps the order of `names` and does not sort, so a case must list them in the order the function
// under test is to see. A name that is no generation link makes std::get throw
// std::bad_variant_access, so a mistyped case fails instead of quietly giving a shorter listing.
Generations defaults_named(const std::vector<std::string>& names) {
    Generations found;
    for (const auto& name : names) found.emplace_back(std::get<std::uint64_t>(generation_of_name(name, "default")),
                                                      kRoot / name);
    return found;
}

TEST(MigrationPlan, GenerationNames) {
    struct Case {
        std::string name;
        std::variant<std::uint64_t, NotAGeneration> expected;
    };
    // The reason given is the first part that does not fit: `default` lacks the hyphen after the
    // prefix; `default-link` has it, but the remaining `link` does not end in `-link`;
    // `default--link` passes both and leaves no digits. The two twenty-digit names sit on either
    // side of the limit: 2^64 - 1 is accepted, and one more is refused rather than wrapping to 0.
    const std::vector<Case> cases = {
        {"default-1-link", std::uint64_t{1}},
        {"default-05-link", std::uint64_t{5}},
        {"default-+5-link", std::uint64_t{5}},
        {"default-18446744073709551615-link", std::uint64_t{18446744073709551615U}},
        {"default", NotAGeneration::Prefix},
        {"defaults-1-link", NotAGeneration::Prefix},
        {"profile-1-link", NotAGeneration::Prefix},
        {"default-link", NotAGeneration::Suffix},
        {"default-1-link.old", NotAGeneration::Suffix},
        {"default-", NotAGeneration::Suffix},
        {"default--link", NotAGeneration::Number},
        {"default-+-link", NotAGeneration::Number},
        {"default--1-link", NotAGeneration::Number},
        {"default-x-link", NotAGeneration::Number},
        {"default-1x-link", NotAGeneration::Number},
        {"default-18446744073709551616-link", NotAGeneration::Number},
    };
    // Comparing variants checks the alternative as well as the value, so a bad name must be
    // refused for the expected reason. EXPECT_EQ does not stop the loop, and the streamed name
    // tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(generation_of_name(c.name, "default"), c.expected) << c.name;
    EXPECT_EQ(generation_name("profile", 12), "profile-12-link");
}

TEST(MigrationPlan, WhetherDefaultNamesAGeneration) {
    struct Case {
        std::string target;
        bool expected;
    };
    // The third row shows that absolute paths are compared after normalization, while
    // `./default-3-link` is refused although it would lead to the same link.
    const std::vector<Case> cases = {
        {"default-3-link", true},
        {"/nix/var/nix/profiles/default-3-link", true},
        {"/nix/var/nix/profiles/./default-3-link", true},
        {"./default-3-link", false},
        {"default-4-link", false},
        {"/elsewhere/default-3-link", false},
        {"/nix/store/abc-user-environment", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_generation(c.target, kRoot / "default-3-link"), c.expected) << c.target;
}

TEST(MigrationPlan, JoinOrderPutsTheGenerationInUseLast) {
    struct Case {
        std::vector<std::string> listed;
        std::string target;
        std::vector<std::string> expected;
    };
    // With 1, 2, 3 listed and 2 in use, the order is 1, 3, 2: only the generation in use changes
    // place. A target that names no listed generation, such as a store path, leaves the order by
    // number.
    const std::vector<Case> cases = {
        {{"default-1-link", "default-2-link", "default-3-link"}, "default-3-link",
         {"default-1-link", "default-2-link", "default-3-link"}},
        {{"default-1-link", "default-2-link", "default-3-link"}, "default-2-link",
         {"default-1-link", "default-3-link", "default-2-link"}},
        {{"default-1-link", "default-2-link"}, "/nix/var/nix/profiles/default-1-link",
         {"default-2-link", "default-1-link"}},
        {{"default-1-link", "default-2-link"}, "/nix/store/abc-user-environment", {"default-1-link", "default-2-link"}},
        {{}, "default-1-link", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const auto& [number, path] : join_order(defaults_named(c.listed), c.target, kRoot))
            found.push_back(path.filename().native());
        EXPECT_EQ(found, c.expected) << c.target;
    }
}

TEST(MigrationPlan, Records) {
    struct Case {
        std::string text;
        Record expected;
    };
    // "profile-3-link" and "/nix/store/abc env" in hexadecimal.
    const std::string three = "70726f66696c652d332d6c696e6b";
    // This text has a space in it, which hexadecimal hides, so it cannot be mistaken for the space
    // that separates the parts of a record line.
    const std::string spaced = "2f6e69782f73746f72652f61626320656e76";
    // An empty profile text and a missing one are different results: `in-use -` gives "", meaning
    // there was no link, while a record without a readable `in-use` line gives no value. In the
    // last row `7g` spoils only its own line, and the `switching` line after it still counts.
    const std::vector<Case> cases = {
        {"", {}},
        {"in-use -\ndefault-1-link 4\ndefault-2-link 5\n", {{{"default-1-link", 4}, {"default-2-link", 5}}, "", {}}},
        {"in-use " + spaced + "\nswitching " + three + "\ndefault-1-link 3\n",
         {{{"default-1-link", 3}}, "/nix/store/abc env", "profile-3-link"}},
        // What is none of the record's lines is left out: a number that is
        // none, a text that is no hexadecimal, a name that is no generation
        // of `default` (as an earlier record's "per-user" line).
        {"per-user 2\ndefault-1-link 4\ndefault-2-link x\nin-use 7g\nswitching " + three + "\n",
         {{{"default-1-link", 4}}, {}, "profile-3-link"}},
    };
    for (const auto& c : cases) {
        const Record record = parse_record(c.text);
        // Record has no equality operator, so its fields are compared one by one; a field added to
        // it needs its own line here.
        EXPECT_EQ(record.relocated, c.expected.relocated) << c.text;
        EXPECT_EQ(record.profile, c.expected.profile) << c.text;
        EXPECT_EQ(record.switching_profile_to, c.expected.switching_profile_to) << c.text;
    }
    // Only these two texts can be expected back unchanged: they hold nothing the parser drops, and
    // their lines are already in the order the writer uses, with the copies sorted by name as the
    // map keeps them.
    for (const auto& c : {cases[1], cases[2]}) EXPECT_EQ(record_text(c.expected), c.text);
    // With no switch under way the `switching` line is missing altogether, not written as `-`,
    // which would mean a switch to no profile.
    EXPECT_EQ(record_text({{{"default-1-link", 5}}, "profile-3-link", {}}), "in-use " + three + "\ndefault-1-link 5\n");
}

TEST(MigrationPlan, NumberingTheCopies) {
    struct Case {
        std::string name;
        std::vector<std::string> defaults;  // in join order
        std::uint64_t largest;
        Relocations recorded;
        std::map<std::string, Slot> slots;
        std::vector<std::pair<std::uint64_t, bool>> expected;  // (number, copied) per generation
        std::uint64_t above;
        std::vector<std::pair<std::string, std::uint64_t>> to_record;
    };
    // New numbers start two after the largest: with 2 the copies take 4 and 5, 3 stays free, and
    // `above` becomes 6. In the third row no copy was made, so even the recorded 4 that is still
    // free is dropped: it directly follows the largest, 3, where a Nix command that listed earlier
    // may yet write. Once a copy is in place, free recorded numbers are kept, and `to_record`
    // holds just the newly chosen ones, so it is empty in the fourth row.
    const std::vector<Case> cases = {
        {"afresh, the number after the largest left free",
         {"default-1-link", "default-2-link"}, 2, {}, {},
         {{4, false}, {5, false}}, 6,
         {{"default-1-link", 4}, {"default-2-link", 5}}},
        {"no per-user generation",
         {"default-1-link"}, 0, {}, {},
         {{2, false}}, 3,
         {{"default-1-link", 2}}},
        {"numbered before, none copied: numbered again after what there is now",
         {"default-1-link", "default-2-link"}, 3, {{"default-1-link", 3}, {"default-2-link", 4}},
         {{"default-1-link", Slot::Other}, {"default-2-link", Slot::Free}},
         {{5, false}, {6, false}}, 7,
         {{"default-1-link", 5}, {"default-2-link", 6}}},
        {"the highest copied: the others' recorded numbers taken up while free",
         {"default-1-link", "default-2-link", "default-3-link"}, 5,
         {{"default-1-link", 3}, {"default-2-link", 4}, {"default-3-link", 5}},
         {{"default-1-link", Slot::Free}, {"default-2-link", Slot::Free}, {"default-3-link", Slot::Copy}},
         {{3, false}, {4, false}, {5, true}}, 7, {}},
        {"a recorded number Nix took: that copy goes above the recorded ones",
         {"default-1-link", "default-2-link", "default-3-link"}, 6,
         {{"default-1-link", 3}, {"default-2-link", 4}, {"default-3-link", 5}},
         {{"default-1-link", Slot::Other}, {"default-2-link", Slot::Free}, {"default-3-link", Slot::Copy}},
         {{8, false}, {4, false}, {5, true}}, 9,
         {{"default-1-link", 8}}},
        {"a generation Nix added to `default` since: numbered above the recorded ones",
         {"default-1-link", "default-2-link"}, 7, {{"default-1-link", 3}},
         {{"default-1-link", Slot::Copy}},
         {{3, true}, {9, false}}, 10,
         {{"default-2-link", 9}}},
    };
    for (const auto& c : cases) {
        const Numbering numbering = number_copies(defaults_named(c.defaults), c.largest, c.recorded, c.slots);
        std::vector<std::pair<std::uint64_t, bool>> found;
        // The copies are compared by position, so this also checks that numbering keeps the order
        // of the generations it was given.
        for (const auto& copy : numbering.copies) found.emplace_back(copy.number, copy.copied);
        EXPECT_EQ(found, c.expected) << c.name;
        EXPECT_EQ(numbering.above, c.above) << c.name;
        EXPECT_EQ(numbering.to_record, c.to_record) << c.name;
    }
}

TEST(MigrationPlan, PlacementOrderMovesTheHighestFirst) {
    struct Case {
        std::vector<std::pair<std::uint64_t, bool>> copies;  // (number, copied)
        std::vector<std::size_t> expected;
    };
    // The results are indices, not numbers. For 3, 4, 5 the highest is at index 2 and moves first,
    // then 3 and 4 follow upwards. In the third row the copy at 4 is already made, so index 1 is
    // left out.
    const std::vector<Case> cases = {
        {{{3, false}, {4, false}, {5, false}}, {2, 0, 1}},
        {{{5, false}, {3, false}, {4, false}}, {0, 1, 2}},
        {{{3, false}, {4, true}, {6, false}}, {2, 0}},
        {{{3, true}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Copy> copies;
        // The order depends on the numbers and the `copied` flags alone, so one placeholder path
        // serves for every copy.
        for (const auto& [number, copied] : c.copies) copies.push_back(Copy{"x", number, copied});
        EXPECT_EQ(placement_order(copies), c.expected);
    }
}

TEST(MigrationPlan, WhatANixCommandListingBeforeTheFirstCopyCouldWriteOver) {
    struct Case {
        std::vector<std::uint64_t> per_user;
        std::vector<std::pair<std::uint64_t, bool>> copies;  // (number, copied)
        std::uint64_t below;
        std::uint64_t expected;
    };
    // In the first row 5 is the first copy, so 1 is the largest other generation and a late
    // command could write 2. In the third row 3 is a copy already made and does not count, so the
    // result is 2 again and not 4. In the fourth, 9 lies above `below` and is ignored; with no
    // other generation the largest counts as 0, which gives 1.
    const std::vector<Case> cases = {
        {{1, 5}, {{3, false}, {4, false}, {5, true}}, 5, 2},
        {{1, 2, 5}, {{3, false}, {4, false}, {5, true}}, 5, 3},
        {{1, 3, 5}, {{3, true}, {4, false}, {5, true}}, 5, 2},
        {{5, 9}, {{5, true}}, 5, 1},
        {{}, {}, 5, 1},
    };
    for (const auto& c : cases) {
        Generations per_user;
        for (const auto number : c.per_user)
            per_user.emplace_back(number, kPerUser / generation_name("profile", number));
        std::vector<Copy> copies;
        for (const auto& [number, copied] : c.copies) copies.push_back(Copy{"x", number, copied});
        EXPECT_EQ(unsafe_up_to(per_user, copies, c.below), c.expected) << c.below;
    }
}

TEST(MigrationPlan, ACopyGoingAboveLeavesTheFirstFreeNumber) {
    struct Case {
        std::uint64_t above;
        std::set<std::uint64_t> taken;
        std::uint64_t expected;
    };
    // With 4 and 5 taken, 6 is the first free number and is left to Nix, so the copy takes 7. With
    // nothing taken, 4 itself is the one left free and the copy takes 5.
    const std::vector<Case> cases = {
        {4, {}, 5},
        {4, {4, 5}, 7},
        {4, {5}, 5},
        {1, {1, 2, 3}, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number_above(c.above, [&](std::uint64_t n) { return !c.taken.contains(n); }), c.expected) << c.above;
}

TEST(MigrationPlan, TheGenerationInUseAfterAFold) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::uint64_t>> copies;  // default generation link, its copy's number
        std::string target;
        Relocations folded;
        std::optional<std::uint64_t> expected;
    };
    // The rows follow the order of preference. In the second, the copy at 8 from an earlier pass
    // wins over the newer 9, because `default` still names generation 4. In the third, `default`
    // leads to the per-user profile and so names no generation, which leaves the newest copy, 9.
    const std::vector<Case> cases = {
        {"the copy of what default names", {{"default-4-link", 8}, {"default-5-link", 9}}, "default-4-link", {}, 8},
        {"one folded before", {{"default-5-link", 9}}, "default-4-link", {{"default-4-link", 8}}, 8},
        {"default not re-pointed yet: the newest copy", {{"default-4-link", 8}, {"default-5-link", 9}},
         kPerUser.native() + "/profile", {}, 9},
        {"nothing", {}, kPerUser.native() + "/profile", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Copy> copies;
        // The links are placed under the same root that is passed on below, since the relative
        // target `default-4-link` has to resolve to one of these paths.
        for (const auto& [name, number] : c.copies) copies.push_back(Copy{kRoot / name, number, true});
        EXPECT_EQ(in_use_after_fold(copies, c.target, kRoot, c.folded), c.expected) << c.name;
    }
}

// A run moves the per-user profile only from where the run before it left
// it: where a Nix command or root put it since (a rollback too) stays.
TEST(MigrationPlan, TheProfileMovesOnlyFromWhereTheRunLeftIt) {
    struct Case {
        std::string name;
        Record record;
        ProfileText switch_link;  // what the switch's temporary link holds
        ProfileText now;          // where the profile is
        bool moves;
    };
    // An interrupted switch from 1 to 3: the record alone cannot tell whether the rename happened,
    // so the rows using it differ in what the temporary link holds.
    const Record switching_from_one{{}, "profile-1-link", "profile-3-link"};
    // If the temporary link still holds `profile-3-link`, the rename did not happen and the run
    // left the profile at 1. If it is empty or holds another text, the run left it at 3, so a
    // profile now at 1 was rolled back by someone else and must stay. A record without a profile
    // text yields `now` itself, so a first run may move the profile.
    const std::vector<Case> cases = {
        {"afresh", {}, "", "profile-2-link", true},
        {"afresh, no profile", {}, "", "", true},
        {"nothing done to it", {{}, "profile-1-link", {}}, "", "profile-1-link", true},
        {"no profile, nothing done", {{}, "", {}}, "", "", true},
        {"Nix put its generation in use", {{}, "profile-1-link", {}}, "", "profile-2-link", false},
        {"switched by the run", {{}, "profile-3-link", {}}, "", "profile-3-link", true},
        {"rolled back after the run switched it", {{}, "profile-3-link", {}}, "", "profile-2-link", false},
        {"stopped before the switch's rename", switching_from_one, "profile-3-link", "profile-1-link", true},
        {"stopped after the switch's rename", switching_from_one, "", "profile-3-link", true},
        {"rolled back to where it was before the switch", switching_from_one, "", "profile-1-link", false},
        {"a later switch's link made", switching_from_one, "profile-4-link", "profile-1-link", false},
        {"Nix's after a stop before the rename", switching_from_one, "profile-3-link", "profile-2-link", false},
    };
    // The profile may move exactly when it is still where the run left it, so the test compares
    // the computed place with `now` instead of expecting a fixed text.
    for (const auto& c : cases) EXPECT_EQ(profile_left(c.record, c.switch_link, c.now) == c.now, c.moves) << c.name;
}

}  // namespace
}  // namespace vz::profile::migration_plan
