#pragma once
// The arguments of `veltrane-zivi fix hashes`.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vz {

struct FixHashes {
    bool auto_apply = false;
    std::optional<std::string> since;
    std::size_t before_context = 5;
    std::size_t after_context = 3;
    bool json = false;
    std::optional<std::filesystem::path> directory;
};

// The debug form, as the start-up event logs it (rendered with vz::debug).
std::string debug_form(const FixHashes& hashes);

}  // namespace vz
