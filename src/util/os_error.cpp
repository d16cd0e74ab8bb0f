/*
 * Joins the C library's text for an error number with the number.
 */
#include "util/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vz {

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace vz
