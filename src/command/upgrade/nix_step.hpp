#pragma once
// The Nix half of an upgrade: the release's fallback-paths document names the
// Nix store path for this machine, which is installed into the profile.

#include "shared/status_response.hpp"
#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vz::command::upgrade {

// The member of the fallback-paths document that is installed.
inline constexpr std::string_view kNixSystem = "aarch64-darwin";

// Whether `path` names a store object directly below /nix/store.
bool is_store_path(const std::filesystem::path& path);

// Fetches the document, evaluates it purely (no imports from derivations)
// with the profile's own `bin/nix`, and installs the named store path into
// `profile` (named explicitly at the commit). `home_from_environment` says
// whether HOME may reach the Nix commands; `one_history_home`, root's home
// when `profile` is `default` joined with root's per-user profile, whose one
// history the commit keeps. Throws a vz::Error report.
boost::asio::awaitable<void> upgrade_nix(Url tools_url, std::filesystem::path profile,
                                         shared::AuthenticationState auth_state, bool home_from_environment,
                                         std::optional<std::filesystem::path> one_history_home);

}  // namespace vz::command::upgrade
