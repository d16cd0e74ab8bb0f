#pragma once
// Renaming that never replaces what is at the new name.

#include <filesystem>

namespace vz::platform {

// Renames `from` to `to` in one step when nothing is at `to`; returns false,
// changing nothing, when something is. Any other failure throws a report
// naming both paths, caused by its errno (a std::system_error).
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vz::platform
