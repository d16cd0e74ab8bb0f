#include "nix_proto/nix_bin.hpp"

#include "logging/target.hpp"

#include <system_error>

namespace vz {
namespace {

constexpr std::string_view kNixosBin = "/run/current-system/sw/bin";
constexpr std::string_view kProfileBin = "/nix/var/nix/profiles/default/bin";

constexpr log::Target kLog{"veltrane_zivi"};

bool exists(const std::filesystem::path& root, std::string_view path) {
    std::error_code ec;
    return std::filesystem::exists(root / std::filesystem::path(path).relative_path(), ec);
}

bool holds_nix(const std::filesystem::path& root, std::string_view dir) {
    return exists(root, dir) && exists(root, std::string(dir) + "/nix");
}

}  // namespace

std::string_view default_nix_bin_location(const std::filesystem::path& root) {
    if (exists(root, "/etc/NIXOS") && holds_nix(root, kNixosBin)) return kNixosBin;
    if (holds_nix(root, kProfileBin)) return kProfileBin;
    kLog.error(
        "Nix binary did not exist at {}/nix (NixOS) or {}/nix (Linux and macOS); the "
        "veltrane-zivi controlled Nix daemon will not work. Please specify the path to the "
        "directory containing the `nix` program via the `--nix-bin` flag.",
        kNixosBin, kProfileBin);
    return kProfileBin;
}

}  // namespace vz
