/*
 * Checks a region name and builds the regional STS host from it.
 */
#include "aws/endpoints.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/debug.hpp"

namespace vz::aws {

std::string sts_regional_host(std::string_view region) {
    // all_of is true for an empty range, hence the separate test. Refusing dots and slashes keeps
    // the region a single host label.
    const bool valid = !region.empty() && std::ranges::all_of(region, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!valid) throw Error(fmt::format("invalid AWS region name {}", debug_quoted(region)));
    const std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    return fmt::format("sts.{}.{}", region, suffix);
}

}  // namespace vz::aws
