#pragma once
// The arguments of `veltrane-zivi upgrade`.

#include <filesystem>
#include <optional>
#include <string>

namespace vz {

struct Upgrade {
    std::filesystem::path profile = "/nix/var/nix/profiles/default";
    std::optional<std::string> tools_version;
    std::optional<std::string> daemon_version;
    std::optional<std::string> version;
    bool finalize = false;
    std::optional<std::string> tool_url;
};

// The debug form, as the start-up event logs it (rendered with vz::debug).
std::string debug_form(const Upgrade& upgrade);

}  // namespace vz
