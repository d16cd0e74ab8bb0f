#pragma once
// Where the daemon keeps its state: the token, the netrc, the authentication
// state, the customer binding, the builder state and the socket link.

#include <string_view>

namespace vz::state {

inline constexpr std::string_view kStateDir = "/nix/var/veltrane";

}  // namespace vz::state
