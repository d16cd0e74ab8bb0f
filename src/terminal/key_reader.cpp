/*
 * Turns the bytes of a raw-mode terminal into keys, one for each call of next(). Bytes gather in
 * pending_ through fill(), which also watches the wake descriptor; next() takes one key off the
 * front and leaves the rest for later calls, so a pasted text comes out as a series of keys. An
 * Esc byte hands over to escape_sequence().
 */
#include "terminal/key_reader.hpp"

#include "terminal/prompt_error.hpp"
#include "terminal/raw_mode.hpp"
#include "util/secret.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vz::terminal {
namespace {

// How long a lone Esc waits for the rest of an escape sequence.
constexpr int kEscapeSequenceMs = 50;

// The length of the character that `lead` starts; a byte that starts none
// is a key of its own.
std::size_t utf8_length(unsigned char lead) {
    // Tested from the highest lead down: 0xe2 fails the first two tests and gives 3. A stray
    // continuation byte (0x80 to 0xbf) falls through to 1.
    if (lead >= 0xf8) return 1;
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

}  // namespace

KeyReader::~KeyReader() { wipe_buffer(pending_); }

bool KeyReader::fill(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw PromptError::from_errno("poll");
        if (ready == 0) return false;
        // Looked at before the terminal, so a signal wins over typed bytes, which stay unread.
        if (fds[1].revents != 0) {
            char event = 0;
            if (::read(wake_fd_, &event, 1) == 1 && event == static_cast<char>(Wake::Continued)) {
                redraw_ = true;
                return false;
            }
            throw PromptError::interrupted();
        }
        char buffer[256];
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EIO) throw PromptError::end_of_input();
        if (got < 0) throw PromptError::from_errno("read");
        if (got == 0) throw PromptError::end_of_input();
        pending_.append(buffer, static_cast<std::size_t>(got));
        // The bytes may belong to a secret, so the copy on the stack goes once pending_ has them.
        secure_wipe(buffer, sizeof buffer);
        return true;
    }
}

Key KeyReader::next() {
    while (pending_.empty() && !redraw_) fill(-1);
    if (redraw_) {
        redraw_ = false;
        return {Key::Type::Redraw, {}};
    }
    const auto byte = static_cast<unsigned char>(pending_.front());
    // The Esc byte stays in pending_, since escape_sequence() counts its positions from it.
    if (byte == 0x1b) return escape_sequence();
    pending_.erase(0, 1);
    switch (byte) {
        case '\r':
        case '\n':
            return {Key::Type::Enter, {}};
        case 0x7f:
        case 0x08:
            return {Key::Type::Backspace, {}};
        case 0x03:
            return {Key::Type::Interrupt, {}};
        case 0x04:
            return {Key::Type::EndOfInput, {}};
        default:
            break;
    }
    if (byte < 0x20) return {Key::Type::Other, {}};
    std::string text(1, static_cast<char>(byte));
    const std::size_t length = utf8_length(byte);
    while (text.size() < length) {
        // A character can be split over two reads: after 0xc3 alone, the 0xa9 that completes it
        // gets a short wait.
        if (pending_.empty() && !fill(kEscapeSequenceMs)) break;
        // A broken character ends here: what follows (an Enter) is a key.
        if (!continues_character(pending_.front())) break;
        text.push_back(pending_.front());
        pending_.erase(0, 1);
    }
    return {Key::Type::Text, std::move(text)};
}

Key KeyReader::escape_sequence() {
    if (pending_.size() == 1) fill(kEscapeSequenceMs);
    // The size test comes first, so that pending_[1] exists when it is read. Esc followed by "x"
    // gives Escape now and "x" as the next key.
    if (pending_.size() == 1 || (pending_[1] != '[' && pending_[1] != 'O')) {
        pending_.erase(0, 1);
        return {Key::Type::Escape, {}};
    }
    // ESC [ or ESC O, parameters, then one final byte in @..~.
    std::size_t end = 2;
    for (;;) {
        while (end < pending_.size() && !(pending_[end] >= '@' && pending_[end] <= '~')) ++end;
        if (end < pending_.size() || !fill(kEscapeSequenceMs)) break;
    }
    if (end >= pending_.size()) {
        // An unfinished sequence is dropped whole, or its parameters would come out as typed text.
        pending_.clear();
        return {Key::Type::Other, {}};
    }
    const char final_byte = pending_[end];
    // No parameters: ESC [ A ends at 2 and is Up, while ESC [ 1 ; 5 A ends at 5 and becomes Other.
    const bool plain = end == 2;
    pending_.erase(0, end + 1);
    if (plain && final_byte == 'A') return {Key::Type::Up, {}};
    if (plain && final_byte == 'B') return {Key::Type::Down, {}};
    return {Key::Type::Other, {}};
}

}  // namespace vz::terminal
