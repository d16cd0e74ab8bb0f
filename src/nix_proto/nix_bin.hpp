#pragma once

#include <filesystem>
#include <string_view>

namespace vz {

// The default directory of Nix's programs: NixOS's system profile when this is
// NixOS and it holds `nix`, else the default profile (logging an error when
// that holds no `nix` either). `root` lets tests point at a fake file system.
std::string_view default_nix_bin_location(const std::filesystem::path& root = "/");

}  // namespace vz
