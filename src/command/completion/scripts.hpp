#pragma once
// The completion script of each shell for a described command tree. Every
// script finds the subcommand being completed by walking the words before
// the cursor (skipping the values of options that take one) and then offers
// that command's subcommands, accepted values and options, or the values of
// the option just before the cursor.

#include "command/completion/model.hpp"

#include <string>

namespace vz::command::completion {

std::string bash_script(const Command& root);
std::string zsh_script(const Command& root);
std::string fish_script(const Command& root);
std::string elvish_script(const Command& root);
std::string powershell_script(const Command& root);

// Shared by the writers.
namespace text {
// 'text' for POSIX shells (bash, zsh).
std::string posix_quote(const std::string& text);
// 'text' with each quote doubled (elvish, PowerShell).
std::string doubled_quote(const std::string& text);
// The case arms of the walk in bash and zsh syntax (`open` is "" or "("): a
// subcommand name moves `cmd` to that command, an option that takes a value
// sets `skip` for the next word.
std::string posix_walk_cases(const std::vector<const Command*>& commands, const std::string& open);
// Joins with single spaces.
std::string join(const std::vector<std::string>& words);
// The words a command offers in place of a positional: its subcommands' names
// and the choices of its positionals.
std::vector<std::string> word_candidates(const Command& command);
}  // namespace text

}  // namespace vz::command::completion
