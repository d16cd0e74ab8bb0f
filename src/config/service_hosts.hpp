#pragma once
// The built-in host names of the service and of the install host. The
// command line's default addresses and the managed Nix settings both use them.

#include <string_view>

namespace vz::config {

inline constexpr std::string_view kTarnwickApiHost = "api.tarnwick.dev";
inline constexpr std::string_view kTarnwickFrontendHost = "tarnwick.dev";
inline constexpr std::string_view kTarnwickCacheHost = "cache.tarnwick.dev";
inline constexpr std::string_view kInstallHost = "install.veltrane.systems";

}  // namespace vz::config
