/*
 * Turns errno values into error reports. Every route builds a std::system_error in the generic
 * category, whose codes are errno values, and hands on the caller's location so that the report
 * doesn't point into these helpers.
 */
#include "error/os_error.hpp"

#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vz {
namespace {

// The errno value as a system error whose text names its number.
class NumberedOsError : public std::system_error {
public:
    // The text is built once and stored, because what() returns a pointer that must stay valid as
    // long as the object.
    explicit NumberedOsError(int error)
        : std::system_error(error, std::generic_category()),
          text_(fmt::format("{} (os error {})", std::strerror(error), error)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace

Error os_error_report(int error, std::string message, std::source_location where) {
    return Error::from(std::system_error(error, std::generic_category()), where).context(std::move(message), where);
}

void throw_os_error(int error, std::string message, std::source_location where) {
    throw os_error_report(error, std::move(message), where);
}

void throw_os_error(int error, std::source_location where) {
    throw Error::from(std::system_error(error, std::generic_category()), where);
}

Error os_error(int error, std::source_location where) { return Error::from(NumberedOsError(error), where); }

}  // namespace vz
