/*
 * Turns one piece of filter text into a Directive, tests event targets against it and writes it
 * back as text. parse tries the whole text as a level first, so a level word can never be a bare
 * target. Only then does it split at the first `=` and check the target before the level.
 */
#include "logging/directive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vz::log {
namespace {

// The cast matters: isalnum is undefined for the negative values that bytes above 0x7F can have as
// char.
bool is_target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == ':';
}

void check_target(std::string_view target) {
    if (target.empty()) throw ParseError("invalid filter directive: missing target before `=`");
    // Comes before the general character check, which would also refuse brackets but with a less
    // telling message.
    if (target.find_first_of("[]{}") != std::string_view::npos)
        throw ParseError("invalid filter directive: span and field filters are not supported");
    if (!std::all_of(target.begin(), target.end(), is_target_char))
        throw ParseError(fmt::format(
            "invalid filter directive: target `{}` may only contain letters, digits, `_`, `-` and `:`",
            target));
}

LevelFilter parse_level(std::string_view text) {
    if (auto level = parse_level_filter(text)) return *level;
    throw ParseError(fmt::format(
        "invalid level `{}`: expected one of off, error, warn, info, debug, trace", text));
}

}  // namespace

Directive Directive::parse(std::string_view text) {
    if (text.empty()) throw ParseError("invalid filter directive: empty directive");
    if (auto level = parse_level_filter(text)) return Directive{{}, *level};
    std::size_t equals = text.find('=');
    std::string_view target = text.substr(0, equals);
    check_target(target);
    if (equals == std::string_view::npos) return Directive{std::string(target), LevelFilter::trace};
    // Later `=` signs stay in the level, so `a=info=debug` fails on the level `info=debug`.
    std::string_view level = text.substr(equals + 1);
    // `target=` names no level and, like a bare target, lets every level through.
    return Directive{std::string(target), level.empty() ? LevelFilter::trace : parse_level(level)};
}

bool Directive::matches(std::string_view event_target) const noexcept {
    if (!event_target.starts_with(target)) return false;
    // For the target `veltrane_zivi`, `veltrane_zivi::auth` leaves `::auth` and matches, while
    // `veltrane_zivi_x` leaves `_x` and does not.
    std::string_view rest = event_target.substr(target.size());
    return target.empty() || rest.empty() || rest.starts_with("::");
}

std::string Directive::to_string() const {
    if (target.empty()) return std::string(level_filter_name(level));
    return fmt::format("{}={}", target, level_filter_name(level));
}

}  // namespace vz::log
