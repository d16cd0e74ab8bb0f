/*
 * Decodes a raw wait status on demand with the wait macros, and builds the display text from those
 * decoded parts.
 */
#include "process/exit_status.hpp"

#include <sys/wait.h>

#include <cstring>

namespace vz::process {

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const noexcept { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::display() const {
    if (auto exit_code = code()) return fmt::format("exit status: {}", *exit_code);
    if (auto number = signal()) {
        std::string text = fmt::format("signal: {}", *number);
        // The name comes without its SIG prefix, and is null for numbers that have none, such as
        // real-time signals; the bare number then stands alone.
        if (const char* name = ::sigabbrev_np(*number)) text += fmt::format(" (SIG{})", name);
        if (core_dumped()) text += " (core dumped)";
        return text;
    }
    // Reached for stopped or continued states, which are neither exit nor signal.
    return fmt::format("unrecognized wait status: {} {:#x}", raw_, raw_);
}

std::string ExitStatus::debug() const { return fmt::format("ExitStatus(unix_wait_status({}))", raw_); }

}  // namespace vz::process
