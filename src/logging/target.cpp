/*
 * Packs a target's level with the generation it was computed for: generation 3 and level 2 give
 * 0x302, and enabled() recomputes once the generation differs.
 */
#include "logging/target.hpp"

namespace vz::log {

std::uint64_t Target::refresh(std::uint64_t generation) const noexcept {
    auto level = static_cast<std::uint8_t>(detail::installed_level_for(name_));
    std::uint64_t decision = generation << 8 | level;
    cache_.store(decision, std::memory_order_relaxed);
    return decision;
}

}  // namespace vz::log
