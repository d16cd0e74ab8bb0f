#pragma once
// This program's version, as it reports itself.

#include <string_view>

namespace vz {

inline constexpr std::string_view kVersion = "3.20.0";
inline constexpr std::string_view kUserAgent = "veltrane-zivi/3.20.0";

}  // namespace vz
