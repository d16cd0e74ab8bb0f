/*
 * Saves standard input's settings before it switches a terminal to raw mode; if they cannot be
 * read, saved_ stays empty and restore() does nothing.
 */
#include "platform/builder_vm/terminal.hpp"

#include <unistd.h>

namespace vz::platform::builder_vm {

RawTerminal::RawTerminal() {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
    saved_ = settings;
    if (::isatty(STDIN_FILENO) != 1) return;
    termios raw = settings;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void RawTerminal::restore() noexcept {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
}

}  // namespace vz::platform::builder_vm
