/*
 * One log target shared by the code of this namespace.
 */
#pragma once

#include "logging/target.hpp"

namespace vz::nix_conf {

inline constexpr log::Target kLog{"veltrane_zivi::nix_conf"};

}  // namespace vz::nix_conf
