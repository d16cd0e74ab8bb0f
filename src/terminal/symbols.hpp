#pragma once
// The symbols prompts decorate their lines with. The default set uses
// Unicode; the plain-ASCII set can be chosen once for the whole process.

#include <string_view>

namespace vz::terminal {

struct Symbols {
    std::string_view question;   // before an open question
    std::string_view pointer;    // before the input line and the highlighted choice
    std::string_view delimiter;  // between a question and its answer
    std::string_view answered;   // before an answered question
    std::string_view invalid;    // before a refusal of the input
};

// The set in force (the Unicode one until use_ascii_symbols()).
const Symbols& symbols() noexcept;

// Switches every later prompt of the process to plain ASCII.
void use_ascii_symbols() noexcept;

}  // namespace vz::terminal
