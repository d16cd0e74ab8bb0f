#pragma once
// Standard input's terminal settings for the time the guest owns the console:
// raw while it runs, the saved settings back on every way out.

#include <optional>

#include <termios.h>

namespace vz::platform::builder_vm {

class RawTerminal {
public:
    // Reads standard input's settings and, when it is a terminal, switches
    // it to raw mode at once. Failures of the terminal calls are ignored.
    RawTerminal();
    // Restores the saved settings.
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // Applies the saved settings at once (again, if called before).
    void restore() noexcept;

private:
    std::optional<termios> saved_;
};

}  // namespace vz::platform::builder_vm
