#pragma once
// Questions asked on the controlling terminal (/dev/tty), whatever standard
// input and output are connected to: masked entry, yes/no, one choice from a
// list. Each question puts the terminal in raw mode while it waits for keys
// and restores it on every way out: answer, error, Ctrl-C, Esc, end of input,
// SIGINT, SIGTERM, SIGHUP or SIGQUIT (after which the signal takes its usual
// course). Failures are PromptError (terminal/prompt_error.hpp).
//
// The questions block the calling thread until the user answers; from a
// coroutine, run them on the runtime's blocking pool (rt::spawn_blocking).

#include "terminal/prompt_error.hpp"
#include "terminal/raw_mode.hpp"
#include "terminal/symbols.hpp"
#include "util/secret.hpp"
#include "util/unique_fd.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::terminal {

// Whether standard input / standard output is a terminal.
bool stdin_is_terminal() noexcept;
bool stdout_is_terminal() noexcept;

// An open terminal device that questions read keys from and draw on.
class Terminal {
public:
    // The process's controlling terminal. Throws PromptError (I/O) when
    // there is none.
    static Terminal controlling();
    // A terminal already open (a pseudo-terminal in tests).
    explicit Terminal(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

// A question whose answer is not shown: every character typed is echoed as
// "*". An answer that is empty after `trim` is refused with
// `empty_answer_message`, one that is not UTF-8 text with
// `not_text_message`, and the question stays; the answer comes back
// trimmed. Stopped (SIGTSTP) and continued, the question is drawn again
// with its stars.
struct MaskedEntry {
    std::string message;
    std::string empty_answer_message;
    // The answer without the white space around it.
    std::function<std::string_view(std::string_view)> trim;
    std::string not_text_message;
};
SecretString ask(Terminal& terminal, const MaskedEntry& question);

// A yes/no question, shown as the question followed by a colon and the hint
// "(Y/n)" or "(y/N)"; Enter takes the default answer, y and n answer.
struct Confirmation {
    std::string question;
    bool default_answer = true;
};
bool ask(Terminal& terminal, const Confirmation& question);

// One choice from a list, moved through with the arrow keys (or k and j);
// the cursor starts on the first choice and Enter takes the one under it.
// Returns the index of the chosen entry.
struct Selection {
    std::string message;
    std::vector<std::string> choices;  // at least one
};
std::size_t ask(Terminal& terminal, const Selection& question);

}  // namespace vz::terminal
