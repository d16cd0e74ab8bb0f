#pragma once
// Event levels, most severe first, and the level filters a directive names.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vz::log {

enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

// The most verbose level let through; `off` lets nothing through.
enum class LevelFilter : std::uint8_t { off = 0, error, warn, info, debug, trace };

constexpr LevelFilter to_filter(Level level) noexcept {
    return static_cast<LevelFilter>(static_cast<std::uint8_t>(level));
}

constexpr bool lets_through(LevelFilter filter, Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;
// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_filter_name(LevelFilter filter) noexcept;
// A level filter by name, letter case ignored.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

}  // namespace vz::log
