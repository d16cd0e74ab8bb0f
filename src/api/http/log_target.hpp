/*
 * One log target shared by every source that includes it.
 */
#pragma once

#include "logging/target.hpp"

namespace vz::api::http {

inline constexpr log::Target kLog{"veltrane_zivi::api::http"};

}  // namespace vz::api::http
