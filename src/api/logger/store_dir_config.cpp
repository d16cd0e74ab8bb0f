/*
 * Joins the directory and base name; an empty store_dir gives "/name", and an existing trailing
 * slash is not doubled.
 */
#include "api/logger/store_dir_config.hpp"

namespace vz::api::logger {

std::string StoreDirConfig::make_store_path(const nix_proto::StorePath& path) const {
    std::string out = store_dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += path.base_name();
    return out;
}

}  // namespace vz::api::logger
