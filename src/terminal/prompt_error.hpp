#pragma once
// How a prompt can fail: interrupted (Ctrl-C or a terminating signal), end of
// input (Ctrl-D or a closed terminal), aborted (Esc), or a terminal I/O error.

#include "error/kind_error.hpp"

#include <string>

namespace vz::terminal {

enum class PromptFailure { Interrupted, EndOfInput, Aborted, Io };

class PromptError : public KindError<PromptError, PromptFailure> {
public:
    static PromptError interrupted() { return {Kind::Interrupted, "CTRL+C"}; }
    static PromptError end_of_input() { return {Kind::EndOfInput, "EOF"}; }
    static PromptError aborted() { return {Kind::Aborted, "ESC"}; }
    static PromptError io(const std::string& detail) { return {Kind::Io, "IoError: " + detail}; }
    // The I/O error of the failed system call that set errno.
    static PromptError from_errno(const char* operation);

private:
    using KindError::KindError;
};

}  // namespace vz::terminal
