#pragma once
// Carries out the migration plan's copies of `default` generations in root's
// per-user directory: their numbers are recorded before they move, each moves
// to its number without replacing anything, and each is read back; and the
// per-user profile is switched to one of them. Blocking file work; every
// failure throws a vz::Error report.

#include "profile/migrate.hpp"
#include "profile/migration_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vz::profile {

class GenerationCopier {
public:
    // `recorded`: the copies an earlier run recorded and where the per-user
    // profile was left (migration_plan::profile_left), or where it is when
    // the migration begins; no switch under way.
    GenerationCopier(std::filesystem::path per_user_dir, std::filesystem::path record, BeforeChange before_change,
                     migration_plan::Record recorded);

    // Numbers (migration_plan::number_copies), places and reads back the
    // copies of `defaults`, in join order, after the per-user generations
    // (the largest is `largest`); one a Nix command wrote over meanwhile is
    // made again above.
    std::vector<migration_plan::Copy> make_copies(const migration_plan::Generations& defaults, std::uint64_t largest,
                                                  const migration_plan::Relocations& recorded);

    // The number whose link holds a copy of `old`: `number` while it does,
    // else a new copy's.
    std::uint64_t ensure_copy(const std::filesystem::path& old, std::uint64_t number);

    // Points the per-user profile at the generation `number`, only from where
    // the migration left it: where a Nix command or root put it since stays.
    void switch_profile(std::uint64_t number);

    const std::filesystem::path& per_user_dir() const { return per_user_dir_; }
    const std::filesystem::path& record() const { return record_; }
    const BeforeChange& before_change() const { return before_change_; }

private:
    std::filesystem::path generation(std::uint64_t number) const;
    void write_record() const;
    void record_numbers(const std::vector<std::pair<std::string, std::uint64_t>>& relocations);
    bool profile_is_where_left() const;
    bool place(const std::filesystem::path& old, std::uint64_t number) const;
    std::uint64_t place_above(const std::filesystem::path& old);
    std::vector<migration_plan::Copy> number_copies(const migration_plan::Generations& defaults,
                                                    std::uint64_t largest,
                                                    const migration_plan::Relocations& recorded);
    void place_copies(std::vector<migration_plan::Copy>& copies);

    std::filesystem::path per_user_dir_;
    std::filesystem::path record_;
    BeforeChange before_change_;
    // What the record on disk says, once it is written.
    migration_plan::Record recorded_;
    // Every number from here up was free when the copies were numbered, but
    // for what Nix commands added since.
    std::uint64_t above_ = 1;
};

}  // namespace vz::profile
