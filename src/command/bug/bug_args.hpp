#pragma once
// The arguments of `veltrane-zivi bug`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vz {

struct Bug {
    bool advisory = false;
    std::string title;
    std::optional<std::string> body;
    std::vector<std::filesystem::path> attachments;
};

// The debug form, as the start-up event logs it (rendered with vz::debug).
std::string debug_form(const Bug& bug);

}  // namespace vz
