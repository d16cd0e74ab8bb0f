#pragma once
// A directive filter: for each event target the directive with the longest
// matching target decides; a target no directive matches is off.

#include "logging/directive.hpp"
#include "logging/level.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vz::log {

class Filter {
public:
    // A filter without directives, which lets nothing through.
    Filter() = default;

    // Comma-separated directives, empty pieces skipped. Throws ParseError for
    // the first piece that does not parse.
    static Filter parse(std::string_view directives);

    // Adds a directive; one for a target already present replaces that one.
    void add(Directive directive);

    LevelFilter level_for(std::string_view target) const noexcept;
    bool enabled(Level level, std::string_view target) const noexcept {
        return lets_through(level_for(target), level);
    }
    // The most verbose level any target can have.
    LevelFilter max_level() const noexcept;

    const std::vector<Directive>& directives() const noexcept { return directives_; }
    // The directives joined by ",".
    std::string to_string() const;

    friend bool operator==(const Filter&, const Filter&) = default;

private:
    std::vector<Directive> directives_;
};

}  // namespace vz::log
