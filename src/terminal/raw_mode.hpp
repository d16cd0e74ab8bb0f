#pragma once
// Raw mode of a terminal for the length of one prompt. The settings found
// on entry come back when the guard ends (and input not read by then is
// discarded), and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives while
// it is in force: the handler restores the terminal, wakes the prompt and
// lets the signal take its usual course.
// SIGTSTP gives the terminal back the same way before the process stops;
// SIGCONT puts it in raw mode again and wakes the prompt to redraw itself.

#include "util/unique_fd.hpp"

#include <termios.h>

namespace vz::terminal {

// One byte on the signal descriptor per event.
enum class Wake : char { Terminated = 1, Continued = 2 };

class RawMode {
public:
    // Puts the terminal `fd` in raw mode (no echo, no line editing, no
    // signal keys, no output processing). Throws PromptError (I/O) when the
    // settings cannot be read or changed.
    explicit RawMode(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // Carries a Wake byte for each of the signals above caught while in force.
    int signal_fd() const noexcept;

private:
    void restore() noexcept;

    int fd_;
    termios saved_{};
};

// Restores the settings saved by a prompt whose raw mode is still in force;
// nothing to do otherwise. Throws PromptError (I/O) when they cannot be
// written back.
void leave_raw_mode();

}  // namespace vz::terminal
