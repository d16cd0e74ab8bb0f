/*
 * Answers questions about mount points by listing the source's volumes and comparing paths.
 * Nothing is cached: each lookup asks the VolumeSource again, so the answer reflects that listing.
 */
#include "volumes/volumes.hpp"

#include "logging/target.hpp"

#include <fmt/format.h>

namespace vz::volumes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::volumes"};

// Writes the volumes separated by ", " inside brackets; an empty list gives "[]".
std::string debug_list(const std::vector<Volume>& volumes) {
    std::string out = "[";
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (i) out += ", ";
        out += volumes[i].debug();
    }
    return out + "]";
}

}  // namespace

std::string Volume::debug() const {
    return fmt::format("Volume {{ path: {:?}, total_capacity: {}, available_capacity: {} }}", path,
                       total_capacity, available_capacity);
}

Volumes::Volumes(std::unique_ptr<VolumeSource> volume_source) : volume_source_(std::move(volume_source)) {
    // Reads the member because the parameter has been moved from. The source must not be null, as
    // it is dereferenced here.
    auto span = kLog.info_span("new", {log::field("volume_source", volume_source_->debug())});
    auto entered = span.enter();
}

std::string Volumes::debug() const { return fmt::format("Volumes {{ volume_source: {} }}", volume_source_->debug()); }

bool Volumes::is_mounted(std::string_view path) const {
    auto span = kLog.info_span("is_mounted", {log::field("self", debug()), log::field("path", path)});
    auto entered = span.enter();
    kLog.debug("Listing mounts");
    const auto mounts = volume_source_->get_mounts();
    kLog.trace({log::field("paths", debug_list(mounts))}, "Inspecting mounts for a matching point");
    // Paths have to match exactly: "/nix/store" is not found through a volume mounted at "/nix".
    for (const auto& volume : mounts)
        if (volume.path == path) return true;
    return false;
}

std::optional<Capacity> Volumes::get_capacity(std::string_view path) const {
    auto span = kLog.info_span("get_capacity", {log::field("self", debug()), log::field("path", path)});
    auto entered = span.enter();
    kLog.debug("Listing mounts");
    // The first volume with this path decides. Capacity::try_from throws CapacityError when the
    // source reports more available than total bytes, so a bad figure is not mistaken for a
    // missing mount.
    for (const auto& volume : volume_source_->get_mounts())
        if (volume.path == path) return Capacity::try_from(volume.available_capacity, volume.total_capacity);
    return std::nullopt;
}

Volumes default_source() {
    auto span = kLog.info_span("default_source");
    auto entered = span.enter();
    return Volumes(std::make_unique<PlatformVolumeSource>());
}

}  // namespace vz::volumes
