#pragma once
// Taking over and replacing nix.conf in a configuration directory.

#include <filesystem>
#include <string>
#include <string_view>

namespace vz::nix_conf {

inline constexpr std::string_view kStaticNixConf = "/etc/static/nix/nix.conf";

// Makes dir/nix.conf hold `text`. Returns false, touching nothing, when it
// already does. Otherwise writes and flushes dir/nix.conf.new first, then
// deletes a link to the static file or moves anything not written by the
// daemon to dir/nix.conf.<backup_stamp>, then renames the new file into place.
// Throws vz::Error with the failed step as outermost message.
bool replace_nix_conf(const std::filesystem::path& dir, const std::string& text, const std::string& backup_stamp);

}  // namespace vz::nix_conf
