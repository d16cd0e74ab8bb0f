#pragma once
// The arguments of `veltrane-zivi completion`.

#include <string>
#include <string_view>

namespace vz {

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

struct Completion {
    Shell shell = Shell::Bash;
};

std::string_view to_string(Shell shell);

// Debug forms, as the start-up event logs them (rendered with vz::debug).
std::string debug_form(Shell shell);
std::string debug_form(const Completion& completion);

}  // namespace vz
