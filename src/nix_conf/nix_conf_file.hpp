#pragma once
// Taking over and replacing nix.conf in a configuration directory.

#include <filesystem>
#include <string>
#include <string_view>

namespace vz::nix_conf {

inline constexpr std::string_view kStaticNixConf = "/etc/static/nix/nix.conf";

// Whether dir/nix.conf is a regular file that holds exactly `text`.
bool holds_nix_conf(const std::filesystem::path& dir, const std::string& text);

// Makes dir/nix.conf hold `text` (mode 0644). Returns false, touching nothing
// and taking no lock, when it already does. Otherwise, holding the nix.conf
// writers' lock in `lock_dir` (locks::take_lock), writes
// and flushes a new file of a unique name, keeps anything not written by the
// daemon as dir/nix.conf.<backup_stamp> (a second name, so nix.conf never goes
// missing), then renames the new file over nix.conf or over a link to the
// static file. Throws vz::Error with the failed step as outermost message.
bool replace_nix_conf(const std::filesystem::path& dir, const std::string& text, const std::string& backup_stamp,
                      const std::filesystem::path& lock_dir);

}  // namespace vz::nix_conf
