#pragma once
// Where the running executable is.

#include <filesystem>
#include <optional>

namespace vz::platform {

// The running executable's path with every link resolved; none when the
// system cannot tell. Linux: the link /proc/self/exe. macOS:
// _NSGetExecutablePath, resolved with realpath.
std::optional<std::filesystem::path> executable_path();

}  // namespace vz::platform
