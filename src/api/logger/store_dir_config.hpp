#pragma once
// The Nix store directory, for turning store paths into full paths.

#include "nix_proto/path.hpp"

#include <string>

namespace vz::api::logger {

struct StoreDirConfig {
    std::string store_dir;

    // The store directory joined with the path's base name (one "/" between).
    std::string make_store_path(const nix_proto::StorePath& path) const;
};

}  // namespace vz::api::logger
