#pragma once
// The human-readable, multi-line layout of one log record:
//
//   <time stamp> <LEVEL> <target>: <message>, <field>: <value>, …
//     at <file>:<line>
//     in <target>::<span> with <field>: <value>, …     (innermost span first)
//
// followed by an empty line. With colour, ANSI escapes mark the parts.
// Control characters in the message and in field values are escaped ("\n",
// "\u{1b}"), so each of these parts stays on its line.

#include "logging/level.hpp"
#include "logging/span_record.hpp"

#include <chrono>
#include <cstddef>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace vz::log {

struct EventRecord {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const RenderedField> fields;
    std::source_location location;
    // The innermost enclosing span; null outside any span.
    const SpanRecord* span = nullptr;
};

// The most bytes a record takes: enclosing spans past it are only counted,
// and an event line longer than half of it is cut.
inline constexpr std::size_t kRecordLimit = 64 * 1024;

std::string format_record(const EventRecord& event, bool colour);

}  // namespace vz::log
