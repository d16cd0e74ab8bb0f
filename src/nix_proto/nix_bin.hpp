#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace vz {

// A look at /nix that takes longer than this is taken for one that will never
// answer (a hung network or volume mount).
inline constexpr std::chrono::milliseconds kNixBinProbeBound{3000};

// The default directory of Nix's programs: NixOS's system profile when this is
// NixOS and it holds `nix`, else the default profile (logging an error when
// that holds no `nix` either, or when the look did not end within `bound`).
// `root` lets tests point at a fake file system.
std::string_view default_nix_bin_location(const std::filesystem::path& root = "/",
                                          std::chrono::milliseconds bound = kNixBinProbeBound);

}  // namespace vz
