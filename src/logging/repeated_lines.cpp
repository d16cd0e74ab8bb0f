/*
 * Looks up and creates under one lock, so racing first calls for a kind share one line.
 */
#include "logging/repeated_lines.hpp"

namespace vz::log {

RepeatedLine& RepeatedLines::of(const LineKind& kind) {
    std::lock_guard lock(mutex_);
    auto& line = lines_[&kind];
    if (!line) line = std::make_unique<RepeatedLine>(interval_, timing_);
    return *line;
}

}  // namespace vz::log
