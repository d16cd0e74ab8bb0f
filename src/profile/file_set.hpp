#pragma once
// The file set of a store path: the paths, relative to it, of everything below
// it that is not a directory, with symbolic links followed. Two packages whose
// file sets meet would put different files at one place in a profile.

#include "logging/target.hpp"

#include <filesystem>
#include <set>
#include <vector>

namespace vz::profile {

using FileSet = std::set<std::filesystem::path>;

// Walks `base` (a link to a directory is entered, one to anything else counts
// as one entry under its own name; a store path that is one file gives the
// empty relative path). An entry that cannot be read (a dangling link, a link
// loop, an unreadable directory) is left out with the debug record "Error
// walking the file tree, skipping." on `log`.
FileSet collect_children(const std::filesystem::path& base, const log::Target& log);

// The paths both sets hold.
std::vector<std::filesystem::path> shared_paths(const FileSet& a, const FileSet& b);

}  // namespace vz::profile
