#pragma once
// Terminal styling of command output, written whether or not the stream is a
// terminal.

#include <string>
#include <string_view>

namespace vz::terminal {

// ESC[1m text ESC[0m
inline std::string bold(std::string_view text) { return "\x1b[1m" + std::string(text) + "\x1b[0m"; }

// "Error" in bold red and "Tip" in bold green.
inline std::string error_label() { return "\x1b[31m" + bold("Error") + "\x1b[39m"; }
inline std::string tip_label() { return "\x1b[32m" + bold("Tip") + "\x1b[39m"; }

}  // namespace vz::terminal
