#pragma once
// The two settings blocks of one nix.conf rendering and the exact file text.

#include <string>
#include <string_view>

#include "nix_conf/nix_config.hpp"

namespace vz::nix_conf {

// Any nix.conf whose text contains this counts as written by the daemon.
inline constexpr std::string_view kMarker = "# VELTRANE NIX CONFIG";

struct NixConfContents {
    NixConfig user_overridable;  // before the include line: nix.custom.conf may override
    NixConfig required;          // after the include line: takes precedence

    friend bool operator==(const NixConfContents&, const NixConfContents&) = default;
};

// The managed file's text: header, user-overridable block, include line,
// required block, each element joined by a line feed.
std::string render(const NixConfContents& contents);

}  // namespace vz::nix_conf
