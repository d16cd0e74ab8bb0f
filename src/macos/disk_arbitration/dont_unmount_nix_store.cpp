/*
 * Decides on an unmount by turning the volume path into a file URL and comparing it with the one
 * for /nix. The match is exact and case-sensitive, and a disk without a volume path is approved.
 */
#include "logging/target.hpp"
#include "macos/disk_arbitration/session.hpp"

namespace vz::macos::disk_arbitration {
namespace {

constexpr log::Target kLog{"veltrane_zivi::macos::disk_arbitration"};
constexpr std::string_view kRefusal = "In use by Veltrane Nix. Stop veltrane-zivi first.";

// A path in the form of a directory URL's path: with one trailing slash.
std::string as_directory(std::string path) {
    // An empty path becomes "/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

}  // namespace

std::optional<Dissent> dont_unmount_nix_store(const DiskDescription& disk) {
    // These trace lines only log; nothing is allocated or released between them.
    kLog.trace("Allocating the disk description");
    kLog.trace("Making the description useful");
    kLog.trace("Dropping the original description ref");
    kLog.trace("Converting the volume path key");
    if (!disk.volume_path) return std::nullopt;
    kLog.trace("Converting the volume path to a CFURL");
    const std::string url = "file://" + as_directory(*disk.volume_path);
    kLog.debug("Unmounting volume url: {:?}", url);
    if (url != "file:///nix/") return std::nullopt;
    kLog.debug("Dissenting against /nix unmounting");
    return Dissent{kDAReturnBusy, std::string(kRefusal)};
}

}  // namespace vz::macos::disk_arbitration
