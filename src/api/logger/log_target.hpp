/*
 * Gives the logger's code one shared target for its log records.
 */
#pragma once

#include "logging/target.hpp"

namespace vz::api::logger {

inline constexpr log::Target kLog{"veltrane_zivi::api::logger"};

}  // namespace vz::api::logger
