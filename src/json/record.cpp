/*
 * Words what a wrong-length array should have held, as in "struct X with 1 element".
 */
#include "json/record.hpp"

#include <fmt/format.h>

namespace vz::json::detail {

std::string elements_expected(std::string_view expecting, std::size_t count) {
    return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

}  // namespace vz::json::detail
