#pragma once
// The arguments of `veltrane-zivi init`.

#include <optional>
#include <string>
#include <string_view>

namespace vz {

enum class InitPhase { Init, NixConfiguration, Certificates, Mount };

struct InitArgs {
    std::optional<InitPhase> stop_after;
    bool keep_mounted = false;
};

std::string_view to_string(InitPhase phase);

// Debug forms, as the start-up event logs them (rendered with vz::debug).
std::string debug_form(InitPhase phase);
std::string debug_form(const InitArgs& args);

}  // namespace vz
