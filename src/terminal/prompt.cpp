/*
 * Asks questions on a terminal: a masked entry, a yes or no, and a choice from a list. Each ask()
 * runs its loop inside in_raw_mode(), which supplies the KeyReader: draw, take a key, let
 * fail_on_ending_key() throw if the key ends the question, then act on it until there is an
 * answer. The helpers above them count characters and screen rows, which redrawing depends on.
 */
#include "terminal/prompt.hpp"

#include "terminal/key_reader.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

namespace vz::terminal {
namespace {

constexpr std::string_view kClearToEnd = "\x1b[J";

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw PromptError::from_errno("write");
        // A write may take just part of the text; the loop goes on with what is left.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Terminal columns the text takes: escape sequences take none, every UTF-8
// character one.
std::size_t visible_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skips to the final byte of the sequence, which the loop's own ++i then passes. The "["
        // lies in the range of final bytes and has to be excluded: "\x1b[1mHi" stops at "m" and
        // has width 2.
        if (text[i] == '\x1b') {
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~' && text[i] != '[')) ++i;
            continue;
        }
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++width;
    }
    return width;
}

// Screen rows a line of `text` takes on the terminal `fd`.
std::size_t rows_of(int fd, std::string_view text) {
    winsize size{};
    const std::size_t width = visible_width(text);
    // An empty line still takes a row, and an unknown or zero column count must not reach the
    // division below.
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || width == 0) return 1;
    // Rounds up: on 80 columns, a width of 80 gives 159 / 80 = 1 row and 81 gives 160 / 80 = 2.
    return (width + size.ws_col - 1) / size.ws_col;
}

// Keys that end every question.
void fail_on_ending_key(const Key& key) {
    switch (key.type) {
        case Key::Type::Interrupt:
            throw PromptError::interrupted();
        case Key::Type::EndOfInput:
            throw PromptError::end_of_input();
        case Key::Type::Escape:
            throw PromptError::aborted();
        default:
            break;
    }
}

std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Removes the last UTF-8 character of `text`.
void pop_character(std::string& text) {
    // Continuation bytes go first and the lead byte ends the loop: "é" (0xc3 0xa9) loses 0xa9,
    // then 0xc3.
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((byte & 0xc0) != 0x80) break;
    }
}

// Runs `body` with the terminal in raw mode, handing it a key reader; the
// terminal is restored whatever way it ends.
template <class F>
auto in_raw_mode(Terminal& terminal, F&& body) {
    // Declared before the reader, which watches its signal descriptor, so that it outlives the
    // reader.
    RawMode raw(terminal.fd());
    KeyReader keys(terminal.fd(), raw.signal_fd());
    try {
        return body(keys);
    } catch (const PromptError&) {
        // Leave the cursor on a fresh line; the prompt's own error matters more.
        [[maybe_unused]] auto written = ::write(terminal.fd(), "\r\n", 2);
        throw;
    }
}

}  // namespace

bool stdin_is_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

Terminal Terminal::controlling() {
    // /dev/tty reaches the user even when standard input or output is redirected. O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    UniqueFd fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw PromptError::from_errno("/dev/tty");
    return Terminal(std::move(fd));
}

SecretString ask(Terminal& terminal, const MaskedEntry& question) {
    const int fd = terminal.fd();
    const auto& marks = symbols();
    return in_raw_mode(terminal, [&](KeyReader& keys) {
        const auto draw_question = [&] {
            write_all(fd, fmt::format("{} {}\r\n{} ", marks.question, question.message, marks.pointer));
        };
        draw_question();
        // Wipes the entry however the function is left, by an answer or by an exception from a key
        // or a write.
        struct Typed {
            std::string text;
            ~Typed() { wipe_buffer(text); }
        } input;
        std::string& typed = input.text;
        // Room up front keeps an entry of up to 4096 bytes from moving as it grows, which would
        // leave an unwiped copy behind.
        typed.reserve(4096);
        for (;;) {
            const Key key = keys.next();
            fail_on_ending_key(key);
            if (key.type == Key::Type::Text) {
                typed += key.text;
                write_all(fd, "*");
            } else if (key.type == Key::Type::Backspace && !typed.empty()) {
                pop_character(typed);
                // Steps back over the last star, blanks it and steps back again.
                write_all(fd, "\b \b");
            } else if (key.type == Key::Type::Redraw) {
                write_all(fd, "\r\n");
                draw_question();
                // The typed text survives a stop of the process, so its stars are drawn again, one
                // for each character and not for each byte.
                write_all(fd, std::string(character_count(typed), '*'));
            } else if (key.type == Key::Type::Enter) {
                const bool text = is_valid_utf8(typed);
                // Input that is not UTF-8 is not trimmed but counts as empty, so both kinds of
                // refusal take the path below, where the message tells them apart.
                if (const auto answer = text ? question.trim(typed) : std::string_view(); !answer.empty()) {
                    write_all(fd, "\r\n");
                    return SecretString(std::string(answer));
                }
                wipe_buffer(typed);
                write_all(fd, fmt::format("\r\n{} {}\r\n{} ", marks.invalid,
                                          text ? question.empty_answer_message : question.not_text_message,
                                          marks.pointer));
            }
        }
    });
}

bool ask(Terminal& terminal, const Confirmation& question) {
    const int fd = terminal.fd();
    const auto& marks = symbols();
    return in_raw_mode(terminal, [&](KeyReader& keys) {
        // The capital letter in the hint shows what Enter will answer.
        write_all(fd, fmt::format("{} {}: {} ", marks.question, question.question,
                                  question.default_answer ? "(Y/n)" : "(y/N)"));
        for (;;) {
            const Key key = keys.next();
            fail_on_ending_key(key);
            // Stays empty for a key that answers nothing, and the loop then waits for the next
            // one.
            std::optional<bool> answer;
            if (key.type == Key::Type::Enter) answer = question.default_answer;
            if (key.text == "y" || key.text == "Y") answer = true;
            if (key.text == "n" || key.text == "N") answer = false;
            if (answer) {
                write_all(fd, *answer ? "Yes\r\n" : "No\r\n");
                return *answer;
            }
        }
    });
}

std::size_t ask(Terminal& terminal, const Selection& question) {
    const int fd = terminal.fd();
    const auto& marks = symbols();
    return in_raw_mode(terminal, [&](KeyReader& keys) {
        const std::string header = fmt::format("{} {}", marks.question, question.message);
        std::size_t cursor = 0;
        // Rows taken by the list as last drawn. No line break follows the last choice, so the
        // cursor rests on the last of these rows.
        std::size_t drawn_rows = 0;
        const auto line_of = [&](std::size_t index) {
            return fmt::format("{} {}", index == cursor ? marks.pointer : std::string_view(" "),
                               question.choices[index]);
        };
        const auto redraw = [&] {
            std::string screen;
            // Goes back up to the first row of the list: 3 rows need a move of 2. A single row
            // needs none, and a count of 0 must not be sent, as terminals take it for 1.
            if (drawn_rows > 1) screen += fmt::format("\x1b[{}A", drawn_rows - 1);
            screen += "\r";
            screen += kClearToEnd;
            // Counted afresh at each drawing, since the window's width may have changed.
            drawn_rows = 0;
            for (std::size_t i = 0; i < question.choices.size(); ++i) {
                const std::string line = line_of(i);
                if (i > 0) screen += "\r\n";
                screen += line;
                drawn_rows += rows_of(fd, line);
            }
            write_all(fd, screen);
        };
        write_all(fd, header + "\r\n");
        redraw();
        for (;;) {
            const Key key = keys.next();
            fail_on_ending_key(key);
            const std::size_t count = question.choices.size();
            if (key.type == Key::Type::Up || key.text == "k") {
                // Wraps from the first choice to the last: with 3 choices, (0 + 3 - 1) % 3 = 2.
                // Adding count first keeps the unsigned value from going below zero. There must be
                // at least one choice, here and for the indexing on Enter.
                cursor = (cursor + count - 1) % count;
                redraw();
            } else if (key.type == Key::Type::Down || key.text == "j") {
                cursor = (cursor + 1) % count;
                redraw();
            } else if (key.type == Key::Type::Enter) {
                // Climbs from the list's last row to the header's first, so that one summary line
                // replaces both: a header of 1 row and a list of 3 give 1 + 3 - 1 = 3 rows up.
                std::string screen = fmt::format("\x1b[{}A\r", rows_of(fd, header) + drawn_rows - 1);
                screen += kClearToEnd;
                screen += fmt::format("{} {} {} {}\r\n", marks.answered, question.message, marks.delimiter,
                                      question.choices[cursor]);
                write_all(fd, screen);
                return cursor;
            }
        }
    });
}

}  // namespace vz::terminal
