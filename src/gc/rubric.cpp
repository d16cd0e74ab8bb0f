/*
 * Decides whether to collect and how much. The wanted free space is the larger of a fixed buffer
 * and a share of the volume; what is missing, plus a margin, becomes the amount in the plan.
 */
#include "gc/rubric.hpp"

#include "logging/target.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace vz::gc {
namespace {

constexpr log::Target kLog{"veltrane_zivi::gc"};

// Truncation toward zero; NaN and negatives give 0, values beyond the range the maximum.
std::uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    // The bound is 2^64, the first double too large for the type. Converting it or anything above
    // would be undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// `amount` divided by (100 / percent), in this order of operations.
std::uint64_t share(std::uint64_t amount, std::uint8_t percent) {
    // For 20 percent of 500 GB the divisor is 5, giving 100 GB.
    return saturating_u64(static_cast<double>(amount) / (100.0 / static_cast<double>(percent)));
}

}  // namespace

std::string Plan::debug() const {
    return fmt::format("Plan {{ execute_gc: {}, urgent: {}, bytes_to_free: {} }}", execute_gc, urgent, bytes_to_free);
}

std::string Rubric::debug() const {
    return fmt::format(
        "Rubric {{ upgrade_buffer: {}, urgent_percent: {}, target_percent: {}, hysteresis_percent: {} }}",
        upgrade_buffer, urgent_percent, target_percent, hysteresis_percent);
}

std::uint64_t Rubric::desired_free_bytes(const volumes::Capacity& capacity) const {
    auto span = kLog.info_span("desired_free_bytes", {log::field("capacity", capacity.debug())});
    auto entered = span.enter();
    if (target_percent == 0) return upgrade_buffer;
    return std::max(upgrade_buffer, share(capacity.total_bytes(), target_percent));
}

std::uint64_t Rubric::bytes_to_gc(const volumes::Capacity& capacity) const {
    auto span = kLog.info_span("bytes_to_gc", {log::field("capacity", capacity.debug())});
    auto entered = span.enter();
    const std::uint64_t desired = desired_free_bytes(capacity);
    // Returning here keeps the unsigned subtraction below from wrapping.
    if (capacity.available_bytes() > desired) return 0;
    const std::uint64_t shortfall = desired - capacity.available_bytes();
    if (hysteresis_percent == 0) return shortfall;
    // With 80 GB missing and 5 percent hysteresis the result is 84 GB.
    return shortfall + share(shortfall, hysteresis_percent);
}

Plan Rubric::plan(const volumes::Capacity& capacity) const {
    auto span = kLog.info_span("plan", {log::field("capacity", capacity.debug())});
    auto entered = span.enter();
    const std::uint64_t amount = bytes_to_gc(capacity);
    if (amount == 0) return Plan{};
    const std::uint8_t free = capacity.percent_free();
    // Equal percentages count as due. The amount can be above zero while execute_gc is false: a
    // large buffer may ask for more space although the free percentage exceeds the target.
    return Plan{target_percent >= free, urgent_percent >= free, amount};
}

void Rubric::relax() {
    auto span = kLog.info_span("relax");
    auto entered = span.enter();
    // At 0 the target stays put, and from then on the buffer alone sets the wanted space.
    if (target_percent > 0) --target_percent;
}

}  // namespace vz::gc
