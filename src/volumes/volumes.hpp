#pragma once
// Mounted volumes as the daemon sees them: a source of mount listings, and
// the questions asked of it (is a path a mount point, how full is it).

#include "volumes/capacity.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::volumes {

struct Volume {
    std::string path;  // the mount point as the platform reports it
    std::uint64_t total_capacity = 0;
    std::uint64_t available_capacity = 0;

    // "Volume { path: \"/nix\", total_capacity: 1, available_capacity: 0 }"
    std::string debug() const;
    friend bool operator==(const Volume&, const Volume&) = default;
};

// A source of mount listings.
class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    virtual std::string debug() const = 0;
    // The mounted volumes, in the platform's order. Never fails.
    virtual std::vector<Volume> get_mounts() const = 0;
};

// Copies share one source. Every question lists the mounts, which may take
// up to the platform's time limit: ask off the runtime's threads.
class Volumes {
public:
    explicit Volumes(std::unique_ptr<VolumeSource> volume_source);

    // Whether some mount point equals `path` byte for byte.
    bool is_mounted(std::string_view path) const;
    // The capacity of the first volume mounted exactly at `path`; nothing
    // when there is none. Throws CapacityError for an inconsistent listing.
    std::optional<Capacity> get_capacity(std::string_view path) const;

    // "Volumes { volume_source: … }"
    std::string debug() const;

private:
    std::shared_ptr<const VolumeSource> volume_source_;
};

// The platform's mount listing.
class PlatformVolumeSource final : public VolumeSource {
public:
    PlatformVolumeSource();
    std::string debug() const override { return "PlatformVolumeSource"; }
    std::vector<Volume> get_mounts() const override;
};

// Volumes over the platform's mount listing.
Volumes default_source();

}  // namespace vz::volumes
