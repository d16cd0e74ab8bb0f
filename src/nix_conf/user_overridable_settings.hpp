#pragma once
// The defaults written before the include line, which nix.custom.conf may
// override.

#include <cstdint>

#include "nix_conf/nix_config.hpp"

namespace vz::nix_conf {

// The block for an eval-cores cap (0 when no flag payload was read) and the
// machine's processor count (at least 1).
NixConfig user_overridable_settings(std::uint8_t eval_cores_cap, unsigned processor_count);

// The configured processor count as the operating system reports it; a failed
// query or an answer below 1 counts as 1.
unsigned configured_processor_count();

}  // namespace vz::nix_conf
