/*
 * Turns levels and level filters into their names, and names back into filters. Parsing compares
 * the text with the names that the filter naming function returns, so both directions share one
 * spelling. Event levels are named in capitals, filters in lower case.
 */
#include "logging/level.hpp"

#include <array>
#include <cctype>

namespace vz::log {

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "?";
}

std::string_view level_filter_name(LevelFilter filter) noexcept {
    switch (filter) {
        case LevelFilter::off: return "off";
        case LevelFilter::error: return "error";
        case LevelFilter::warn: return "warn";
        case LevelFilter::info: return "info";
        case LevelFilter::debug: return "debug";
        case LevelFilter::trace: return "trace";
    }
    return "?";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    constexpr std::array all{LevelFilter::off,  LevelFilter::error, LevelFilter::warn,
                             LevelFilter::info, LevelFilter::debug, LevelFilter::trace};
    // Only the text is lowered, as the names are lower case already. "Info" differs from "off" and
    // "error" in length and from "warn" at its first letter, then matches "info"; an empty or
    // padded text matches nothing.
    for (LevelFilter candidate : all) {
        std::string_view name = level_filter_name(candidate);
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(text[i])) == name[i];
        if (same) return candidate;
    }
    return std::nullopt;
}

}  // namespace vz::log
