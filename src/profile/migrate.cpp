#include "profile/migrate.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "profile/generation_copier.hpp"
#include "profile/migration_plan.hpp"
#include "profile/profile_lock.hpp"
#include "profile/profile_links.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_file.hpp"
#include "util/debug.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <system_error>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;
namespace plan = migration_plan;

constexpr log::Target kLog{"veltrane_zivi::profile::migrate"};
constexpr std::string_view kPerUserDir = "per-user/root";
// Not a generation link of `default`: it does not start with "default-".
constexpr std::string_view kDefaultNext = "default.next";
// The record (migration_plan::Record) kept while copies are under way. Not a
// generation link of `default` either.
constexpr std::string_view kRecord = "default.migration";

template <class F>
auto blocking(std::string name, F fn) {
    return rt::spawn_blocking(std::move(name), std::move(fn));
}

// The per-user directory with every missing parent; an existing one is fine.
void create_per_user_dir(const fs::path& root, const BeforeChange& before_change) {
    const fs::path per_user_dir = root / kPerUserDir;
    links::announce(before_change, "create per-user directory");
    std::error_code error;
    const bool created = fs::create_directories(per_user_dir, error);
    if (error) throw vz::os_error_report(error.value(), per_user_dir.string()).without_location();
    // On disk before anything is put in it: "per-user" in `root`, "root" in it.
    if (created) {
        sync_directory(per_user_dir.parent_path());
        sync_directory(per_user_dir.parent_path().parent_path());
    }
}

// Re-points `default` at the per-user profile, through a temporary link,
// unless a Nix command has re-pointed it since it was read as `was`: that
// change is folded in first.
void point_default(const fs::path& root, const std::string& was, const BeforeChange& before_change) {
    const fs::path default_link = root / "default";
    links::make_temporary_link((root / kPerUserDir / "profile").native(), root / kDefaultNext, before_change);
    if (links::read_link(default_link) != was) {
        links::remove_ignoring_errors(root / kDefaultNext);
        return;
    }
    links::announce(before_change, "rename temporary link");
    links::rename_over(root / kDefaultNext, default_link);
}

// The profile links once the copies are in place: the per-user profile at
// the copy of what `default` names, root's .nix-profile and `default` at the
// per-user profile.
boost::asio::awaitable<void> point_links(fs::path root, fs::path home_dir, std::string target,
                                         std::shared_ptr<GenerationCopier> copier,
                                         std::vector<plan::Copy> copies, BeforeChange before_change) {
    const fs::path per_user_profile = root / kPerUserDir / "profile";
    for (const plan::Copy& copy : copies) {
        if (plan::names_generation(target, copy.old)) {
            auto switching = [copier, number = copy.number] { copier->switch_profile(number); };
            co_await blocking("switch per-user profile", std::move(switching));
        } else {
            kLog.trace("{} =/= {}", vz::debug(target), vz::debug(std::optional<fs::path>(copy.old.parent_path())));
        }
    }

    // `default` pointed at something that is not one of its generations: the
    // per-user profile takes it over when it has none of its own, so that
    // re-pointing `default` never leaves it dangling. A text that leads to a
    // generation link all the same (`./default-3-link`) is taken over as what
    // that link holds, since the link itself moves.
    auto adopting = [per_user_profile, target, root, copier, copies, before_change] {
        if (links::is_link(per_user_profile)) return;
        std::string adopted = plan::absolute_target(target, root).native();
        for (const plan::Copy& copy : copies)
            if (copy.old.lexically_normal() == adopted) adopted = links::read_link(copier->per_user_dir() / plan::generation_name("profile", copy.number));
        links::replace_link(per_user_profile, adopted, per_user_profile.parent_path() / "profile.next", before_change);
    };
    co_await blocking("adopt default target", std::move(adopting));

    const fs::path home_link = home_dir / ".nix-profile";
    const fs::path home_next = home_dir / ".nix-profile-next";
    const std::string home_link_text = vz::debug(home_link);
    const std::string home_next_text = vz::debug(home_next);
    kLog.debug({log::field("home_nix_profile", home_link_text), log::field("home_nix_profile_next", home_next_text)},
               "Ensuring the root .nix-profile points to the per-user profile");
    auto pointing_home = [home_link, home_next, per_user_profile, before_change] {
        links::replace_link(home_link, per_user_profile.native(), home_next, before_change);
    };
    co_await blocking("point home profile", std::move(pointing_home));

    const std::string default_text = vz::debug(root / "default");
    const std::string default_next_text = vz::debug(root / kDefaultNext);
    kLog.debug({log::field("default", default_text), log::field("default_next", default_next_text)},
               "Ensuring the default profile points to the per-user profile");
    auto pointing_default = [root, target, before_change] { point_default(root, target, before_change); };
    co_await blocking("point default profile", std::move(pointing_default));
}

// A Nix command that does not wait for the profile's lock (`nix-env --set`,
// `nix profile install`) may have written to `default` meanwhile: a
// generation link after the largest it listed, and `default` re-pointed at
// it. Each pass retires the old links of the copies made so far, each once
// its copy has been read back, and their record, then looks again: what Nix
// added is copied above every per-user generation, the per-user profile
// follows what `default` now names (plan::in_use_after_fold), and `default`
// is re-pointed. The passes end when `default` names the per-user profile and
// has no generation left; a Nix command writing to `default` without end is
// given up on after a bound, leaving the record for the next run.
constexpr int kFoldPassesAtMost = 100;

void fold_what_nix_added(GenerationCopier& copier, std::vector<plan::Copy> copies, const fs::path& root) {
    const fs::path per_user_profile = root / kPerUserDir / "profile";
    // The generation links of `default` folded so far → their copies' numbers.
    plan::Relocations folded;
    for (int pass = 0; pass < kFoldPassesAtMost; ++pass) {
        for (plan::Copy& copy : copies) copy.number = copier.ensure_copy(copy.old, copy.number);
        // On disk before the old links go: the copies, and the profile at one.
        sync_directory(copier.per_user_dir());
        for (const plan::Copy& copy : copies) {
            links::announce(copier.before_change(), "remove relocated generation");
            links::remove_ignoring_errors(copy.old);
            folded.insert_or_assign(copy.old.filename().native(), copy.number);
        }
        // The copies made are all in place and their old links gone, on disk
        // before the record goes: the record of their numbers is done with.
        // Looking last makes the migration end with a look that found nothing
        // to fold.
        sync_directory(root);
        links::announce(copier.before_change(), "remove migration record");
        links::remove_ignoring_errors(copier.record());
        const std::string target = links::read_link(root / "default");
        const plan::Generations added = links::list_generations(root, "default");
        if (added.empty() && target == per_user_profile.native()) return;
        kLog.debug("A Nix command wrote {} generations to `default` during the migration", added.size());
        const std::uint64_t largest = plan::largest(links::list_generations(copier.per_user_dir(), "profile"));
        copies = copier.make_copies(plan::join_order(added, target, root), largest, {});
        const auto current = plan::in_use_after_fold(copies, target, root, folded);
        if (current) copier.switch_profile(*current);
        if (target != per_user_profile.native()) point_default(root, target, copier.before_change());
    }
    throw Error(fmt::format("Nix commands kept writing to {} while its history was joined with root's per-user "
                            "profile; run the upgrade again once they have finished",
                            (root / "default").native()));
}

// Appends `default`'s generations to the per-user history and points the
// links at the per-user profile, both profiles' locks held.
boost::asio::awaitable<void> join_histories(fs::path root, fs::path home_dir, BeforeChange before_change) {
    const fs::path per_user_dir = root / kPerUserDir;

    // Read again under the locks: a Nix command may have re-pointed it.
    auto reading = [default_link = root / "default"] { return links::read_link(default_link); };
    const std::string target = co_await blocking("read default", std::move(reading));

    // The per-user profile moves only from where an interrupted run left it
    // (or, afresh, from where it is now, before the generations are listed):
    // where a Nix command or root put it since stays in use.
    const fs::path record = root / kRecord;
    auto reading_record = [record, per_user_dir] {
        remove_atomic_leftovers_of(record);
        plan::Record recorded = links::read_record(record);
        recorded.profile = plan::profile_left(recorded, links::text_or_none(per_user_dir / "profile.next"),
                                              links::text_or_none(per_user_dir / "profile"));
        recorded.switching_profile_to.reset();
        return recorded;
    };
    const plan::Record recorded = co_await blocking("read migration record", std::move(reading_record));

    const std::uint64_t largest = plan::largest(co_await profile_paths(per_user_dir, "profile"));
    const plan::Generations defaults = plan::join_order(co_await profile_paths(root, "default"), target, root);

    auto copier = std::make_shared<GenerationCopier>(per_user_dir, record, before_change, recorded);
    auto copying = [copier, defaults, largest, relocated = recorded.relocated] {
        return copier->make_copies(defaults, largest, relocated);
    };
    const std::vector<plan::Copy> copies = co_await blocking("relocate generations", std::move(copying));

    co_await point_links(root, home_dir, target, copier, copies, before_change);

    // Only now, with every generation reachable through its copy, do the old
    // generation links go; the record goes last, so that until then a later
    // run knows the migration is unfinished.
    auto folding = [copier, copies, root] { fold_what_nix_added(*copier, copies, root); };
    co_await blocking("remove relocated generations", std::move(folding));
}

}  // namespace

bool migration_pending(const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(root / "default", error);
    if (error) return false;
    if (target != root / kPerUserDir / "profile") return true;
    if (fs::exists(fs::symlink_status(root / kRecord, error))) return true;
    try {
        return !links::list_generations(root, "default").empty();
    } catch (const vz::Error&) {
        return false;
    }
}

boost::asio::awaitable<Generations> profile_paths(fs::path root, std::string prefix) {
    const std::string root_text = vz::debug(root);
    const std::string prefix_text = vz::debug(prefix);
    auto span = kLog.info_span("profile_paths", {log::field("root", root_text), log::field("prefix", prefix_text)})
                    .enter();
    auto listing = [root, prefix] { return links::list_generations(root, prefix); };
    co_return co_await blocking("profile_paths", std::move(listing));
}

// Taken in this order wherever both are taken.
struct HeldProfiles::Locks {
    Locks(const fs::path& default_link, const fs::path& per_user_profile)
        : default_profile(default_link), per_user_profile(per_user_profile) {}
    ProfileLock default_profile;
    ProfileLock per_user_profile;
};

HeldProfiles::HeldProfiles(std::unique_ptr<Locks> locks) : locks_(std::move(locks)) {}
HeldProfiles::~HeldProfiles() = default;
HeldProfiles::HeldProfiles(HeldProfiles&&) noexcept = default;

boost::asio::awaitable<HeldProfiles> hold_profiles(fs::path root) {
    auto locking = [root] {
        return std::make_unique<HeldProfiles::Locks>(root / "default", root / kPerUserDir / "profile");
    };
    co_return HeldProfiles(co_await blocking("lock the profiles", std::move(locking)));
}

boost::asio::awaitable<HeldProfiles> keep_one_history(fs::path root, fs::path home_dir) {
    auto creating = [root] { create_per_user_dir(root, {}); };
    co_await blocking("create per-user directory", std::move(creating));
    HeldProfiles held = co_await hold_profiles(root);
    auto checking = [root] { return migration_pending(root); };
    if (co_await blocking("look for a split history", std::move(checking))) {
        kLog.info("Folding what Nix wrote to `default` since the migration into the per-user history");
        co_await join_histories(root, home_dir, {});
    }
    co_return held;
}

boost::asio::awaitable<void> migrate(fs::path root, fs::path home_dir, BeforeChange before_change) {
    const std::string root_text = vz::debug(root);
    const std::string home_text = vz::debug(home_dir);
    auto span = kLog.info_span("migrate", {log::field("root", root_text), log::field("home_dir", home_text)}).enter();

    // Nothing changes where `default` is no link: it is read again under
    // the locks.
    auto reading = [default_link = root / "default"] { return links::read_link(default_link); };
    (void)co_await blocking("read default", std::move(reading));

    auto creating = [root, before_change] { create_per_user_dir(root, before_change); };
    co_await blocking("create per-user directory", std::move(creating));

    // Nix commands that take their profile's lock wait until both profiles
    // are settled; the others are folded in.
    const HeldProfiles held = co_await hold_profiles(root);
    co_await join_histories(root, home_dir, before_change);
}

}  // namespace vz::profile
