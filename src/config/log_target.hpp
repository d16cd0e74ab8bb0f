/*
 * Defines one log target constant for the configuration code's records.
 */
#pragma once

#include "logging/target.hpp"

namespace vz::config {

inline constexpr log::Target kLog{"veltrane_zivi::config"};

}  // namespace vz::config
