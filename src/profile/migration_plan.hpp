#pragma once
// The decisions of the default-profile migration, made from what it read
// (listings of the generation links, their link texts, its record) without
// touching the file system: which number each copy of a `default` generation
// takes, in which order the copies move, where a copy goes when a Nix command
// took its number, and where the per-user profile ends.
//
// Why the numbers are what they are: a Nix command that adds a generation
// without the profile's lock (`nix-env --set`) lists the generations and
// later, however much later, writes its own over whatever holds the number
// after the largest it listed. So a copy is safe from Nix commands that list
// once a larger number is taken, and the number after the largest is left
// free for the ones that listed before: a gap in the numbers is harmless to
// Nix.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vz::profile::migration_plan {

// (generation number, path of the link), ascending by number; equal numbers
// keep the directory's order.
using Generations = std::vector<std::pair<std::uint64_t, std::filesystem::path>>;

// Why a file name is not that of a generation link "<prefix>-<N>-link".
enum class NotAGeneration { Prefix, Suffix, Number };

// N of "<prefix>-<N>-link": an optional "+", then one or more ASCII digits,
// at most the largest unsigned 64-bit value.
std::variant<std::uint64_t, NotAGeneration> generation_of_name(std::string_view name, std::string_view prefix);

// "<prefix>-<N>-link", N without leading zeros.
std::string generation_name(std::string_view prefix, std::uint64_t number);

// The path the link text `target` of a link in `root` leads to, made
// absolute against `root`.
std::filesystem::path absolute_target(const std::string& target, const std::filesystem::path& root);

// Whether the link text `target` of R/default names the generation link `old`:
// by its file name alone, or as the same absolute path. Nix writes one of the
// two; any other text (`./default-3-link`) names no generation.
bool names_generation(const std::string& target, const std::filesystem::path& old);

// The largest generation number listed; 0 when none is.
std::uint64_t largest(const Generations& generations);

// The generations of `default` in the order they join the per-user history:
// by number, the one `target` names last, so that it is the newest one and
// the next generation (the upgrade's) rolls back to it.
Generations join_order(Generations defaults, const std::string& target, const std::filesystem::path& root);

// default generation link name → the per-user generation number of its copy.
using Relocations = std::map<std::string, std::uint64_t>;

// The per-user profile as the migration sees it: the text of its link, or
// empty when there is no link (no link has an empty text).
using ProfileText = std::string;

// The record a run keeps while copies are under way, on disk before the step
// it describes: the numbers chosen for the copies, written before the copies
// move, so that a run after an interrupted one takes them up again instead
// of adding generations twice; and where the run left the per-user profile,
// with the text it is switching it to while a switch is under way, so that a
// rerun moves the profile only from there: whatever Nix or root did to it
// since stays.
struct Record {
    Relocations relocated;
    std::optional<ProfileText> profile;
    std::optional<ProfileText> switching_profile_to;
};

// The lines "in-use <text>", "switching <text>" while a switch is under way
// (texts in hexadecimal, "-" for none), then one line "<default generation
// link name> <number>" per copy. A line that is none of these is left out.
Record parse_record(std::string_view text);
std::string record_text(const Record& record);

// Where the run that kept `record` left the per-user profile: at the text it
// was switching it to, unless the temporary link it made for the switch
// (`switch_link`) still holds that text, the rename not having happened.
// `now`, where the profile is now, when the record says nothing of it.
ProfileText profile_left(const Record& record, const ProfileText& switch_link, const ProfileText& now);

// What holds the per-user number an earlier run recorded for a generation.
enum class Slot { Free, Copy, Other };

// A generation of `default` and the per-user number of its copy.
struct Copy {
    std::filesystem::path old;
    std::uint64_t number = 0;
    bool copied = false;  // the copy is at `number`
};

struct Numbering {
    std::vector<Copy> copies;  // in the order of the generations given
    // Every number from here up was free but for what Nix commands added.
    std::uint64_t above = 0;
    // The new numbers, to be recorded before any copy moves.
    std::vector<std::pair<std::string, std::uint64_t>> to_record;
};

// Numbers the copies of `defaults`, in their order, after the per-user
// generations (the largest is `largest`), leaving the number after it free.
// `slots` tells, for each generation in `recorded`, what holds its recorded
// number. A copy an earlier run made stays; when there is one, the numbers
// that run recorded for the others are taken up again while nothing holds
// them, as Nix commands have numbered theirs above its highest copy, which it
// placed first. Any other copy gets a new number.
Numbering number_copies(const Generations& defaults, std::uint64_t largest, const Relocations& recorded,
                        const std::map<std::string, Slot>& slots);

// The copies not yet made, as indices into `copies`, in the order they move:
// the one with the highest number first, so that from then on a Nix command
// that lists numbers its generation above all of them, then the others
// upwards.
std::vector<std::size_t> placement_order(const std::vector<Copy>& copies);

// Once the first copy is in place, a Nix command that listed before writes
// at most one above the largest other generation there is: the numbers up to
// the result are not safe for a copy. `per_user` lists the per-user
// generations then; the copies made are not others, nor is anything from
// `below` (the first copy's number) up.
std::uint64_t unsafe_up_to(const Generations& per_user, const std::vector<Copy>& copies, std::uint64_t below);

// The number for a copy whose own number a Nix command took, or could still
// take: that command may not be the last in flight, so the first free number
// from `above` up is left to them and the copy takes the one after it.
std::uint64_t number_above(std::uint64_t above, const std::function<bool(std::uint64_t)>& is_free);

// The per-user generation in use once a pass has folded in what Nix wrote to
// `default`: the copy of what `default` (`target`) names, else the copy an
// earlier pass made of it (`folded`, by default generation link name), else
// the newest copy of this pass, as a Nix command writes a generation only to
// use it; none when there is none of them.
std::optional<std::uint64_t> in_use_after_fold(const std::vector<Copy>& copies, const std::string& target,
                                               const std::filesystem::path& root, const Relocations& folded);

}  // namespace vz::profile::migration_plan
