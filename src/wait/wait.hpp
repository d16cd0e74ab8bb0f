#pragma once
// Waiting for files: until a path exists, and the watch on the user's Nix
// settings file that asks for nix-daemon restarts.

#include "wait/macos/wait.hpp"

#include <filesystem>

namespace vz::wait {

// Blocks the calling thread until `path` exists. Throws macos::Error.
void wait(const std::filesystem::path& path);

}  // namespace vz::wait
