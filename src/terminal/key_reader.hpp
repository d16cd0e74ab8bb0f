#pragma once
// Keys read from a terminal in raw mode, one at a time.

#include <string>

namespace vz::terminal {

struct Key {
    // Redraw: the process was stopped and continued; the screen may have
    // changed meanwhile.
    enum class Type { Text, Enter, Backspace, Up, Down, Interrupt, EndOfInput, Escape, Redraw, Other };
    Type type = Type::Other;
    std::string text;  // Text: one character (UTF-8)
};

class KeyReader {
public:
    // Reads from `fd`; a readable `wake_fd` ends the wait: with an
    // interruption when a terminating signal arrived, with a Redraw key when
    // the process was continued.
    KeyReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    ~KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    // The next key. Throws PromptError: interrupted when woken, end of input
    // when the terminal is closed, I/O when reading fails.
    Key next();

private:
    // Waits up to `timeout_ms` (-1: for ever) for more input; false when none
    // came or the process was continued (then redraw_ is set).
    bool fill(int timeout_ms);
    Key escape_sequence();

    int fd_;
    int wake_fd_;
    std::string pending_;  // read but not yet taken; wiped when done (it may hold a secret)
    bool redraw_ = false;
};

}  // namespace vz::terminal
