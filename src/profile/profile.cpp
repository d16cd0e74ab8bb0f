// The installer: every change is made in a scratch profile, and the target
// profile is switched once at the end.

#include "profile/profile.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "profile/error.hpp"
#include "profile/migrate.hpp"
#include "profile/nix_command.hpp"
#include "profile/nixenv.hpp"
#include "profile/nixprofile.hpp"
#include "util/temp_dir.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::profile"};
// How often the new environment is built again because a Nix command
// changed the profile meanwhile, before the installation gives up.
constexpr int kBuildsAtMost = 5;

// A user environment built by Nix's own environment builder from nothing.
constexpr std::string_view kEmptyProfileExpression = R"(
                    derivation {
                        name = "user-environment";
                        system = "builtin";
                        builder = "builtin:buildenv";
                        derivations = [];
                        manifest = builtins.toFile "env-manifest.nix" "[]";
                    }
                )";

std::unique_ptr<TempDir> create_temp_dir(std::string_view prefix) {
    try {
        return std::make_unique<TempDir>(prefix);
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        if (cause == nullptr) throw;
        fail(ProfileError::create_temp_dir(cause->code().message()));
    }
}

std::unique_ptr<Backend> choose_backend(const Profile& profile) {
    std::error_code error;
    (void)fs::status(profile.profile / "manifest.json", error);
    if (!error) return std::make_unique<NixProfile>(profile);
    return std::make_unique<NixEnv>(profile);
}

bool is_generation_of(const fs::path& link, const fs::path& profile) {
    const std::string name = link.filename().native();
    const std::string start = profile.filename().native() + "-";
    if (!name.starts_with(start) || !name.ends_with("-link") || name.size() <= start.size() + 5) return false;
    const std::string_view number(name.data() + start.size(), name.size() - start.size() - 5);
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The profile a commit switches: `profile` itself, or where it is a link to
// another profile (as `default` is to root's per-user profile once migrated),
// the profile it leads to; nix-env would otherwise start a second history
// beside the link.
fs::path resolve_profile_link(const fs::path& profile) {
    constexpr int kMaxHops = 40;
    fs::path current = profile;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        std::error_code error;
        const fs::path text = fs::read_symlink(current, error);
        if (error) break;
        const fs::path next = (text.is_absolute() ? text : current.parent_path() / text).lexically_normal();
        if (is_generation_of(next, current) || !fs::is_symlink(next, error)) break;
        current = next;
    }
    return current;
}

void refuse_conflicts_among(const Profile& profile, const Backend& backend) {
    FileSet seen;
    for (const auto& package : profile.packages) {
        FileSet files = backend.collect_children(package);
        auto shared = shared_paths(seen, files);
        if (!shared.empty()) fail(ProfileError::path_conflict(package, std::move(shared)));
        seen.merge(files);
    }
}

}  // namespace

boost::asio::awaitable<void> Profile::install_packages(AuthenticationState auth_state, bool explicit_profile) const {
    const auto fetch_dir = create_temp_dir("veltrane-zivi-fetch");
    co_await fetch_all_packages(fetch_dir->path(), auth_state);

    const auto backend = choose_backend(*this);
    refuse_conflicts_among(*this, *backend);

    for (int build = 1;; ++build) {
        const auto scratch_dir = create_temp_dir("veltrane-zivi-profile");
        const fs::path scratch = scratch_dir->path() / "profile";
        const std::optional<fs::path> current = current_environment();
        co_await build_environment(*backend, scratch, current);

        // Nix's locks are held over the switch, as Nix holds them over its
        // own; the history is made one again first if a Nix command split it.
        std::optional<HeldProfiles> held;
        if (one_history_home) held.emplace(co_await keep_one_history(profile.parent_path(), *one_history_home));
        // As Nix does: a profile a Nix command changed meanwhile gets the
        // new environment built again from what it holds now.
        if (current_environment() != current) {
            if (build == kBuildsAtMost) throw Error("the profile kept changing while its new generation was built");
            kLog.info("The profile changed while its new generation was built; building it again");
            continue;
        }
        std::optional<fs::path> target;
        if (explicit_profile) target = resolve_profile_link(profile);
        co_await backend->set_profile_to(scratch, target);
        co_return;
    }
}

std::optional<fs::path> Profile::current_environment() const {
    std::error_code error;
    fs::path current = fs::canonical(profile, error);
    if (error) return std::nullopt;
    return current;
}

boost::asio::awaitable<void> Profile::build_environment(const Backend& backend, fs::path scratch,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the installation's backend, which it keeps past this awaited call
                                                        std::optional<fs::path> current) const {
    co_await run_nix(*this, NixProgram::nix,
                     {"build", "--expr", std::string(kEmptyProfileExpression), "--out-link", scratch.string()},
                     "nix build-ing an empty profile");
    if (current) co_await backend.set_profile_to(*current, scratch);

    const Listing installed = co_await backend.collect_paths_by_package_output(scratch);
    for (const auto& package : packages) {
        const FileSet files = backend.collect_children(package);
        for (const auto& [key, present] : installed) {
            auto conflicts = shared_paths(files, present);
            if (!conflicts.empty()) co_await backend.remove_conflicting(scratch, key, conflicts);
        }
        co_await backend.install(scratch, package);
    }
}

}  // namespace vz::profile
