#pragma once
// One filter directive: `target=level`, a bare `level` (every target), `off`,
// or a bare `target` (every level of that target).

#include "logging/level.hpp"

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vz::log {

// A directive that does not parse; what() says why.
class ParseError : public TypedError<ParseError> {
public:
    explicit ParseError(std::string message) : TypedError(std::move(message)) {}
};

struct Directive {
    // Module path the directive applies to; empty for every target.
    std::string target;
    LevelFilter level = LevelFilter::trace;

    // Throws ParseError.
    static Directive parse(std::string_view text);

    // Whether `event_target` is this directive's target or lies below it
    // (prefix ending on a `::` boundary).
    bool matches(std::string_view event_target) const noexcept;

    // "target=level", or the bare level when there is no target.
    std::string to_string() const;

    friend bool operator==(const Directive&, const Directive&) = default;
};

}  // namespace vz::log
