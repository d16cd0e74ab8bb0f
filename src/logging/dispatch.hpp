#pragma once
// The process-wide state that logging calls consult. Only the inline level
// check in target.hpp and the logging implementation use this header.

#include "logging/field.hpp"
#include "logging/level.hpp"
#include "logging/span_record.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>

namespace vz::log::detail {

// The most verbose level of the installed filter (a LevelFilter value); off
// while no logging stack is installed.
extern std::atomic<std::uint8_t> g_max_level;
// Changes whenever the installed filter changes; cached per-target decisions
// made under another value are stale. Starts at 1 so zeroed caches are stale.
extern std::atomic<std::uint64_t> g_generation;

// The installed filter's level for `target`; off while nothing is installed.
LevelFilter installed_level_for(std::string_view target) noexcept;

// Formats and writes an event that the filter let through. Never throws: a
// record that cannot be produced is dropped.
void emit_event(std::string_view target, Level level, std::initializer_list<FieldRef> fields,
                const std::source_location& location, fmt::string_view format,
                fmt::format_args args) noexcept;

// A span record whose parent is the current task's innermost span.
std::shared_ptr<const SpanRecord> make_span(std::string_view target, std::string_view name,
                                            Level level, std::initializer_list<FieldRef> fields);

}  // namespace vz::log::detail
