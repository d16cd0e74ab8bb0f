#pragma once
// One installation into a Nix profile: the store paths are made valid in the
// local store (verified, or copied from the binary cache or the install host),
// then installed through a scratch profile, and the target profile is switched
// once, so it gains exactly one new generation.

#include "shared/status_response.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vz::profile {

using AuthenticationState = shared::AuthenticationState;

// Where store paths are copied from: the binary cache when logged in, the
// install host otherwise.
std::string download_source(AuthenticationState auth_state);

class Backend;

struct Profile {
    // Holds the `bin/nix` and `bin/nix-env` that are run.
    std::filesystem::path nix_root;
    // The profile to change (normally a link such as /nix/var/nix/profiles/default).
    std::filesystem::path profile;
    std::vector<std::filesystem::path> packages;
    // Whether this process's HOME may name the Nix commands' home directory;
    // when not, the user database does.
    bool home_from_environment = true;
    // Root's home, when `profile` is `default` joined with root's per-user
    // profile in one history (the upgrade's migration): the installation
    // keeps it one (keep_one_history).
    std::optional<std::filesystem::path> one_history_home;

    // Throws a vz::Error report caused by ProfileError. With
    // `explicit_profile` the commit names `profile`; otherwise nix-env's
    // current profile of the home directory's user is switched.
    boost::asio::awaitable<void> install_packages(AuthenticationState auth_state, bool explicit_profile) const;

    // Makes every package valid in the local store; a copied one is kept alive
    // by the out-link "<scratch_dir>/pkg-<n>".
    boost::asio::awaitable<void> fetch_all_packages(std::filesystem::path scratch_dir,
                                                    AuthenticationState auth_state) const;
    boost::asio::awaitable<void> fetch_path(std::filesystem::path path, std::filesystem::path scratch,
                                            AuthenticationState auth_state) const;

private:
    // The user environment `profile` leads to; none when it leads nowhere.
    std::optional<std::filesystem::path> current_environment() const;
    // The new environment in the scratch profile: what `current` holds,
    // then the packages, each replacing what it conflicts with.
    boost::asio::awaitable<void> build_environment(const Backend& backend, std::filesystem::path scratch,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the installation's backend, which it keeps past this awaited call
                                                   std::optional<std::filesystem::path> current) const;
};

}  // namespace vz::profile
