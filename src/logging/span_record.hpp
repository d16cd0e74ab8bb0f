#pragma once
// What an enabled span keeps: its identity, its fields rendered once at
// creation and the span that enclosed it when it was created.

#include "logging/level.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vz::log {

struct RenderedField {
    std::string name;
    std::string value;
    friend bool operator==(const RenderedField&, const RenderedField&) = default;
};

struct SpanRecord {
    std::string target;
    std::string name;
    Level level;
    std::vector<RenderedField> fields;
    std::shared_ptr<const SpanRecord> parent;
};

}  // namespace vz::log
