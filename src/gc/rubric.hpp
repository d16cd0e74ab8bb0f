#pragma once
// The free-space rubric: how much of the store's volume should be free and
// what one check should collect. Arithmetic only.

#include "volumes/capacity.hpp"

#include <cstdint>
#include <string>

namespace vz::gc {

struct Plan {
    bool execute_gc = false;
    bool urgent = false;
    std::uint64_t bytes_to_free = 0;

    // "Plan { execute_gc: false, urgent: false, bytes_to_free: 0 }"
    std::string debug() const;
    friend bool operator==(const Plan&, const Plan&) = default;
};

struct Rubric {
    std::uint64_t upgrade_buffer = 30'000'000'000;
    std::uint8_t urgent_percent = 5;
    std::uint8_t target_percent = 20;
    std::uint8_t hysteresis_percent = 5;

    static Rubric default_rubric() { return Rubric{}; }

    // The larger of the upgrade buffer and the target share of the volume.
    std::uint64_t desired_free_bytes(const volumes::Capacity& capacity) const;
    // The shortfall against the desired amount plus the hysteresis extra.
    std::uint64_t bytes_to_gc(const volumes::Capacity& capacity) const;
    Plan plan(const volumes::Capacity& capacity) const;
    // Lowers the target by one point; a target of 0 stays 0.
    void relax();

    // "Rubric { upgrade_buffer: 30000000000, urgent_percent: 5, target_percent: 20, hysteresis_percent: 5 }"
    std::string debug() const;
    friend bool operator==(const Rubric&, const Rubric&) = default;
};

}  // namespace vz::gc
