#pragma once
// What an enabled span keeps: its identity, its fields rendered once at
// creation and the span that enclosed it when it was created.

#include "logging/level.hpp"

#include <memory>
#include <string>

namespace vz::log {

struct SpanRecord {
    std::string target;
    std::string name;
    Level level;
    // "field: value" pairs joined by ", "; empty without fields.
    std::string fields;
    std::shared_ptr<const SpanRecord> parent;
};

}  // namespace vz::log
