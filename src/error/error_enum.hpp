#pragma once
// Error enumerations: a closed set of failures, each variant with one fixed
// display text. A module declares
//
//   enum class ParseFailure { Empty, TooLong };
//   std::string_view display(ParseFailure);            // the fixed texts
//   using ParseError = vz::EnumError<ParseFailure>;
//
// and throws ParseError{ParseFailure::Empty}. A ParseError is an Error: a
// handler of Error catches it, and after any number of context() layers the
// variant stays reachable with Error::find<ParseError>().

#include "error/error.hpp"

#include <string>

namespace vz {

template <class Enum>
class EnumError : public TypedError<EnumError<Enum>> {
public:
    explicit EnumError(Enum kind) : TypedError<EnumError>(std::string(display(kind))), kind_(kind) {}
    Enum kind() const noexcept { return kind_; }
    friend bool operator==(const EnumError& a, const EnumError& b) { return a.kind_ == b.kind_; }

private:
    Enum kind_;
};

}  // namespace vz
