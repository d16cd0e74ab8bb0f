/*
 * Pairs a volume's free and total bytes, checked on creation, and derives the free percentage from
 * them.
 */
#include "volumes/capacity.hpp"

#include "logging/target.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vz::volumes {
namespace {
constexpr log::Target kLog{"veltrane_zivi::volumes"};
}

Capacity Capacity::try_from(std::uint64_t available_bytes, std::uint64_t total_bytes) {
    auto span = kLog.info_span("try_from", {log::field("available_bytes", available_bytes),
                                            log::field("total_bytes", total_bytes)});
    auto entered = span.enter();
    // Equal values pass, as for an entirely free volume.
    if (available_bytes > total_bytes) throw CapacityError{};
    return Capacity(available_bytes, total_bytes);
}

std::uint8_t Capacity::percent_free() const {
    auto span = kLog.info_span("percent_free", {log::field("self", debug())});
    auto entered = span.enter();
    const double percent = static_cast<double>(available_bytes_) / static_cast<double>(total_bytes_) * 100.0;
    // A total of 0 gives 0/0, which is NaN and reads as 0. One free byte of three gives 33.3, cut
    // to 33 by the cast below.
    if (std::isnan(percent) || percent <= 0.0) return 0;
    if (percent >= 255.0) return 255;
    return static_cast<std::uint8_t>(percent);
}

std::string Capacity::debug() const {
    return fmt::format("Capacity {{ available_bytes: {}, total_bytes: {} }}", available_bytes_, total_bytes_);
}

}  // namespace vz::volumes
