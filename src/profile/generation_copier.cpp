#include "profile/generation_copier.hpp"

#include "logging/target.hpp"
#include "profile/profile_links.hpp"
#include "util/atomic_file.hpp"
#include "util/debug.hpp"

#include <map>
#include <optional>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;
namespace plan = migration_plan;

constexpr log::Target kLog{"veltrane_zivi::profile::migrate"};
// Where the copy of a generation is made before it moves to its number; no
// generation link of the per-user profile, to us or to Nix, as it does not
// start with "profile-".
constexpr std::string_view kGenerationNext = "default-generation.next";

}  // namespace

GenerationCopier::GenerationCopier(fs::path per_user_dir, fs::path record, BeforeChange before_change,
                                   plan::Record recorded)
    : per_user_dir_(std::move(per_user_dir)),
      record_(std::move(record)),
      before_change_(std::move(before_change)),
      recorded_(std::move(recorded)) {}

fs::path GenerationCopier::generation(std::uint64_t number) const {
    return per_user_dir_ / plan::generation_name("profile", number);
}

void GenerationCopier::write_record() const { links::write_record(record_, recorded_, before_change_); }

void GenerationCopier::record_numbers(const std::vector<std::pair<std::string, std::uint64_t>>& relocations) {
    for (const auto& [name, number] : relocations) recorded_.relocated.insert_or_assign(name, number);
    write_record();
}

bool GenerationCopier::place(const fs::path& old, std::uint64_t number) const {
    return links::place_copy(old, per_user_dir_ / kGenerationNext, generation(number), before_change_);
}

// Copies `old` above every generation, recorded before it is tried
// (plan::number_above). Returns the number.
std::uint64_t GenerationCopier::place_above(const fs::path& old) {
    while (true) {
        const std::uint64_t number =
            plan::number_above(above_, [this](std::uint64_t n) { return links::is_free(generation(n)); });
        above_ = number + 1;
        record_numbers({{old.filename().native(), number}});
        if (place(old, number)) return number;
    }
}

std::uint64_t GenerationCopier::ensure_copy(const fs::path& old, std::uint64_t number) {
    if (links::slot_of(generation(number), old) == plan::Slot::Copy) return number;
    kLog.debug("{} was replaced; copying {} again", vz::debug(generation(number)), vz::debug(old));
    return place_above(old);
}

// plan::number_copies over what holds the recorded numbers now; the new
// numbers are recorded before any copy moves.
std::vector<plan::Copy> GenerationCopier::number_copies(const plan::Generations& defaults, std::uint64_t largest,
                                                        const plan::Relocations& recorded) {
    std::map<std::string, plan::Slot> slots;
    for (const auto& [number, old] : defaults)
        if (auto found = recorded.find(old.filename().native()); found != recorded.end())
            slots.emplace(found->first, links::slot_of(generation(found->second), old));
    plan::Numbering numbering = plan::number_copies(defaults, largest, recorded, slots);
    above_ = numbering.above;
    if (!numbering.to_record.empty()) record_numbers(numbering.to_record);
    return std::move(numbering.copies);
}

// Places the copies not yet made in the plan's order; one whose number
// was taken, or a Nix command that listed before the first copy could
// still write over, goes above (plan::unsafe_up_to).
void GenerationCopier::place_copies(std::vector<plan::Copy>& copies) {
    std::optional<std::uint64_t> unsafe_up_to;
    for (const std::size_t index : plan::placement_order(copies)) {
        plan::Copy& copy = copies[index];
        const bool safe = !unsafe_up_to || copy.number > *unsafe_up_to;
        if (!safe || !place(copy.old, copy.number)) copy.number = place_above(copy.old);
        copy.copied = true;
        if (!unsafe_up_to)
            unsafe_up_to =
                plan::unsafe_up_to(links::list_generations(per_user_dir_, "profile"), copies, copy.number);
        kLog.debug("Relocating {} to {}", vz::debug(copy.old), vz::debug(generation(copy.number)));
    }
}

std::vector<plan::Copy> GenerationCopier::make_copies(const plan::Generations& defaults, std::uint64_t largest,
                                                      const plan::Relocations& recorded) {
    std::vector<plan::Copy> copies = number_copies(defaults, largest, recorded);
    place_copies(copies);
    for (auto& copy : copies) copy.number = ensure_copy(copy.old, copy.number);
    return copies;
}

bool GenerationCopier::profile_is_where_left() const {
    return links::text_or_none(per_user_dir_ / "profile") == recorded_.profile;
}

// The record says a switch is under way only while the switch's temporary
// link is on disk, so that a rerun tells by that link whether the rename
// happened. The per-user profile is looked at again just before the rename,
// as a Nix command that takes no lock may point it elsewhere until then.
void GenerationCopier::switch_profile(std::uint64_t number) {
    const fs::path profile = per_user_dir_ / "profile";
    const fs::path temporary = per_user_dir_ / "profile.next";
    const std::string link_text = plan::generation_name("profile", number);
    // A temporary link an interrupted run left goes as well.
    auto stays = [&] {
        kLog.debug("{} stays where a Nix command or root pointed it since the migration left it", vz::debug(profile));
        links::remove_ignoring_errors(temporary);
        recorded_.switching_profile_to.reset();
    };
    if (links::text_or_none(profile) == link_text) return links::remove_ignoring_errors(temporary);
    if (!profile_is_where_left()) return stays();
    links::make_temporary_link(link_text, temporary, before_change_);
    sync_directory(per_user_dir_);
    recorded_.switching_profile_to = link_text;
    write_record();
    links::announce(before_change_, "rename temporary link");
    if (!profile_is_where_left()) return stays();
    kLog.debug("Updating {} to {}, as `default` pointed to this same user environment", vz::debug(profile),
               vz::debug(link_text));
    links::rename_over(temporary, profile);
    recorded_.profile = link_text;
    recorded_.switching_profile_to.reset();
}

}  // namespace vz::profile
