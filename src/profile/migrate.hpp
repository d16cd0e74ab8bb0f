#pragma once
// The one-off migration of root's `default` profile: its generations are
// appended to root's per-user profile, so the two form one history, and
// `default` and root's ~/.nix-profile both point at the per-user profile.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::profile {

// (generation number, path of the link), ascending by number; equal numbers
// keep the directory's order.
using Generations = std::vector<std::pair<std::uint64_t, std::filesystem::path>>;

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
// Every generation of `default` becomes a per-user generation, in order
// after the per-user ones, the one `default` names last, and the per-user
// profile points at that one, so the per-user history ends with what
// `default` was; but a generation a Nix command made and put in use since the
// migration began (also between an interrupted run and the next) stays in
// use. The number right after the per-user generations stays free.
// A Nix command may change the profiles meanwhile: the migration holds Nix's
// lock on both profiles (ProfileLock), which `nix-env --set` and `nix
// profile` do not take, and it never replaces a generation link. What such a
// command writes to `default` meanwhile is folded into the per-user history
// as well, after the copies, the per-user profile following it. Each copy is made under a name of
// its own and moved to its number without replacing, the highest first, so
// that a Nix command listing the generations from then on numbers its own
// above them all, while one that listed before writes at the free number.
// A copy whose number a Nix command took, or could still take, goes above,
// leaving the next free number to Nix commands in flight. The copies are
// read back before anything points at them, and one written over is made
// again; an old generation link goes only once its copy has been read back
// again. The
// profile links are replaced through a temporary link and a rename, and
// `default` is re-pointed only at a per-user profile that exists, so an
// interrupted run leaves `default` usable. The numbers are recorded before
// the copies move, so a second run completes an interrupted one without
// adding generations again; a recorded number that another generation has
// taken since is left to it. A relocated generation keeps the dates of the
// link it came from, which Nix reads as the generation's date.
// Throws a vz::Error report over the operating system's error, or when Nix
// commands kept writing to `default` through every pass of the fold (what
// they wrote is then copied, the record left for the next run).
boost::asio::awaitable<void> migrate(std::filesystem::path root, std::filesystem::path home_dir,
                                     BeforeChange before_change = {});

}  // namespace vz::profile
