/*
 * Defines the log target that the AWS code writes its messages to.
 */
#pragma once

#include "logging/target.hpp"

namespace vz::aws {

inline constexpr log::Target kLog{"veltrane_zivi::aws"};

}  // namespace vz::aws
