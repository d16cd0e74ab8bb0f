#pragma once
// A failed system call as an error report: the operating-system error (an
// errno value) is kept as a std::system_error cause, which find<>() reaches,
// under the message that says what was being done.

#include "error/error.hpp"

#include <source_location>
#include <string>

namespace vz {

// The report "`message`", caused by the errno value `error`.
Error os_error_report(int error, std::string message, std::source_location where = std::source_location::current());

// Throws os_error_report(error, message).
[[noreturn]] void throw_os_error(int error, std::string message,
                                 std::source_location where = std::source_location::current());
// Throws the report of the errno value `error` alone, for a caller that
// adds what was being done.
[[noreturn]] void throw_os_error(int error, std::source_location where = std::source_location::current());

// The report of the errno value `error` alone in the words our commands show
// it in, "No such file or directory (os error 2)", for a caller that adds
// what was being done as context.
Error os_error(int error, std::source_location where = std::source_location::current());

}  // namespace vz
