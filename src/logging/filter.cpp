/*
 * Holds at most one directive per target and lets the longest matching target decide. Input order
 * therefore affects only the text form and which of two directives for the same target survives.
 */
#include "logging/filter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>

namespace vz::log {

Filter Filter::parse(std::string_view directives) {
    Filter filter;
    for (auto piece : std::views::split(directives, ',')) {
        std::string_view text(piece.begin(), piece.end());
        if (!text.empty()) filter.add(Directive::parse(text));
    }
    return filter;
}

void Filter::add(Directive directive) {
    // Erasing and appending moves a replaced target to the end: `a=debug,warn,a=info` becomes
    // `warn,a=info`.
    std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
    directives_.push_back(std::move(directive));
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        // No tie can arise: two matching targets of equal length would be the same text. A bare
        // level has length 0 and loses to any named match.
        if (d.matches(target) && (!best || d.target.size() > best->target.size())) best = &d;
    }
    return best ? best->level : LevelFilter::off;
}

LevelFilter Filter::max_level() const noexcept {
    LevelFilter max = LevelFilter::off;
    for (const Directive& d : directives_) max = std::max(max, d.level);
    return max;
}

std::string Filter::to_string() const {
    return fmt::format("{}", fmt::join(directives_ | std::views::transform(&Directive::to_string), ","));
}

}  // namespace vz::log
