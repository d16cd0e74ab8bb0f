#pragma once
// The child's environment and program path, worked out in the parent.
// Internal to the process module.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vz::process::detail {

using Environment = std::map<std::string, std::string>;

// This process's environment (unless `clear`), with `changes` applied: a value
// sets the variable, nullopt removes it.
Environment build_environment(bool clear, const std::map<std::string, std::optional<std::string>>& changes);

// The path to exec: `program` itself, or with `search` and no '/' in it, the
// first executable regular file of that name in the PATH of `environment`.
// Throws a vz::Error over ENOENT when the search finds nothing.
std::string find_program(const std::filesystem::path& program, bool search, const Environment& environment);

}  // namespace vz::process::detail
