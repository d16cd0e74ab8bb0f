#pragma once
// Test support: Unix stream sockets at a path, for servers under test and
// their clients.

#include "util/unique_fd.hpp"

#include <filesystem>

namespace vz::api::testing {

// A socket listening at `path`, replacing whatever was there.
UniqueFd listen_at(const std::filesystem::path& path);

// A socket connected to the one listening at `path`.
UniqueFd connect_to(const std::filesystem::path& path);

}  // namespace vz::api::testing
