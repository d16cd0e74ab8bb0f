#pragma once
// Error enumerations: a closed set of failures, each variant with one fixed
// display text. A module declares
//
//   enum class ParseFailure { Empty, TooLong };
//   std::string_view display(ParseFailure);            // the fixed texts
//   using ParseError = vz::EnumError<ParseFailure>;
//
// and throws ParseError{ParseFailure::Empty}. Wrapped into an Error report
// (Error::from) the variant stays reachable with Error::find<ParseError>().

#include <exception>
#include <string>
#include <string_view>

namespace vz {

template <class Enum>
class EnumError : public std::exception {
public:
    explicit EnumError(Enum kind) : kind_(kind), text_(display(kind)) {}
    Enum kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const EnumError& a, const EnumError& b) { return a.kind_ == b.kind_; }

private:
    Enum kind_;
    std::string text_;
};

}  // namespace vz
