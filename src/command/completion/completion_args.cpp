/*
 * Gives each shell two spellings, a lowercase one and one matching the enumerator, and builds the
 * debug form of the completion arguments. A new shell must be added to both switches, or it comes
 * out as an empty string.
 */
#include "command/completion/completion_args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string_view to_string(Shell shell) {
    switch (shell) {
        case Shell::Bash: return "bash";
        case Shell::Elvish: return "elvish";
        case Shell::Fish: return "fish";
        case Shell::PowerShell: return "powershell";
        case Shell::Zsh: return "zsh";
    }
    return "";
}

std::string debug_form(Shell shell) {
    switch (shell) {
        case Shell::Bash: return "Bash";
        case Shell::Elvish: return "Elvish";
        case Shell::Fish: return "Fish";
        case Shell::PowerShell: return "PowerShell";
        case Shell::Zsh: return "Zsh";
    }
    return "";
}

std::string debug_form(const Completion& completion) {
    return DebugStruct("Completion").field("shell", completion.shell).finish();
}

}  // namespace vz
