#pragma once
// The one-off migration of root's `default` profile: its generations are
// appended to root's per-user profile, so the two form one history, and
// `default` and root's ~/.nix-profile both point at the per-user profile.

#include "profile/migration_plan.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vz::profile {

using Generations = migration_plan::Generations;

// The generation links "<prefix>-<N>-link" directly in `root` (symbolic links
// only; anything else is skipped with a trace record). Throws a vz::Error
// report over the first I/O error.
boost::asio::awaitable<Generations> profile_paths(std::filesystem::path root, std::string prefix);

// Called with a short name of each change, just before `migrate` makes it to
// the file system. An exception thrown here stops the migration at that point
// with nothing undone, as a kill would.
using BeforeChange = std::function<void(std::string_view)>;

// Whether `migrate` has work left in `root`: `default` is a link that does
// not yet name the per-user profile, an earlier run stopped before it
// removed the generations it had relocated, or a Nix command has written a
// generation of `default` since (Nix writes one beside `default` when given
// it by name, which splits the history again).
bool migration_pending(const std::filesystem::path& root);

// Nix's locks on `default` and on root's per-user profile in `root`, held
// until this is destroyed.
class HeldProfiles {
public:
    struct Locks;
    explicit HeldProfiles(std::unique_ptr<Locks> locks);
    ~HeldProfiles();
    HeldProfiles(HeldProfiles&&) noexcept;
    HeldProfiles& operator=(HeldProfiles&&) = delete;

private:
    std::unique_ptr<Locks> locks_;
};

// Takes both profiles' locks, waiting while a Nix command holds either.
boost::asio::awaitable<HeldProfiles> hold_profiles(std::filesystem::path root);

// For a change to the one history a migration left: takes both profiles'
// locks and, where a Nix command has split the history again since (see
// `migration_pending`), folds it back as `migrate` does; the history then
// stays one while the locks are held. Throws a vz::Error report.
boost::asio::awaitable<HeldProfiles> keep_one_history(std::filesystem::path root, std::filesystem::path home_dir);

// `root` is the profiles directory (holding `default`), `home_dir` root's home.
// Every generation of `default` becomes a per-user generation, after the
// per-user ones, the one `default` names last, and the per-user profile points
// at that one, unless a Nix command has put a generation of its own in use
// there since the migration began; root's .nix-profile and `default` then
// point at the per-user profile. Both profiles' Nix locks are held; what Nix
// commands that take none write to `default` meanwhile is folded in as well.
// Each copy keeps the dates of the link it came from, is read back before
// anything points at it, and the old link goes only after that; the links
// are replaced through a temporary link and a rename. Numbers and order are
// migration_plan's, recorded before the copies move, so that the next run
// completes an interrupted one. Throws a vz::Error report over the operating
// system's error, or when Nix commands kept writing to `default` through
// every pass of the fold (what they wrote is copied, the rest left to the
// next run).
boost::asio::awaitable<void> migrate(std::filesystem::path root, std::filesystem::path home_dir,
                                     BeforeChange before_change = {});

}  // namespace vz::profile
