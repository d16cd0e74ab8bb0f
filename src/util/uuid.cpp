/*
 * Builds UUIDs from kernel randomness and the clock, and converts between their 16 bytes and text.
 * The generators fill the bytes first and stamp version and variant last, because the stamping
 * overwrites six bits of what was there. Parsing strips an optional wrapper, checks the layout and
 * records where each of the 32 digits lies in the original text, so one digit reader serves every
 * accepted form. The same table of group lengths drives both parsing and printing.
 */
#include "util/uuid.hpp"

#include <cerrno>
#include <chrono>

#include <sys/random.h>

#include <fmt/format.h>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "util/debug.hpp"
#include "util/encoding.hpp"

namespace vz {
namespace {

constexpr std::array<std::size_t, 5> group_lengths{8, 4, 4, 4, 12};

// Keeps the low four bits of byte 6 and the low six bits of byte 8. For version 7, 0xff in byte 6
// becomes 0x7f, and 0xff in byte 8 becomes 0xbf.
void set_version_and_variant(Uuid::Bytes& bytes, unsigned version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reported position counts from 1 in the text as the caller passed it, prefix or brace
// included.
[[noreturn]] void invalid_character(char c, std::size_t index) {
    throw Error(fmt::format(
        "invalid character: expected an optional prefix of `urn:uuid:` followed by "
        "[0-9a-fA-F-], found {} at {}",
        debug_quoted_char(c), index + 1));
}

// Reads the 32 hexadecimal digits of `digits` (hyphens already removed);
// `positions` maps each digit to its index in the original text.
Uuid::Bytes read_digits(std::string_view text, const std::array<std::size_t, 32>& positions) {
    Uuid::Bytes bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[positions[i]];
        const int value = hex_value(c);
        if (value < 0) invalid_character(c, positions[i]);
        // Two digits make a byte, high half first: '6' leaves 0x06, then '7' shifts it up and
        // gives 0x67.
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | value);
    }
    return bytes;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on with the part of the span still unfilled.
    while (!out.empty()) {
        const auto got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "failed to read random bytes");
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

Uuid Uuid::new_v4() {
    Bytes bytes;
    fill_random(bytes);
    set_version_and_variant(bytes, 4);
    return Uuid(bytes);
}

Uuid Uuid::new_v7() {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::array<std::uint8_t, 10> random;
    fill_random(random);
    return v7_from(static_cast<std::uint64_t>(millis), random);
}

Uuid Uuid::v7_from(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random) {
    Bytes bytes{};
    // Stores the low 48 bits of the time with the highest byte first, so an id from a later
    // millisecond compares greater byte by byte.
    for (std::size_t i = 0; i < 6; ++i)
        bytes[i] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
    for (std::size_t i = 0; i < 10; ++i) bytes[6 + i] = random[i];
    set_version_and_variant(bytes, 7);
    return Uuid(bytes);
}

Uuid Uuid::parse(std::string_view text) {
    std::size_t offset = 0;
    std::string_view body = text;
    if (body.starts_with("urn:uuid:")) {
        offset = 9;
    } else if (body.starts_with('{') && body.ends_with('}') && body.size() >= 2) {
        offset = 1;
        body.remove_suffix(1);
    }
    // `offset` remembers how much was cut from the front, so that positions found in `body` can be
    // turned back into indexes of `text`.
    body.remove_prefix(offset);

    std::array<std::size_t, 32> positions{};
    if (body.find('-') == std::string_view::npos) {
        if (body.size() != 32)
            throw Error(fmt::format("invalid length: expected length 32 for simple format, found {}",
                                    body.size()));
        for (std::size_t i = 0; i < 32; ++i) positions[i] = offset + i;
        return Uuid(read_digits(text, positions));
    }

    // The group count is checked before the lengths, so the loop below meets exactly five groups
    // and fills all 32 positions.
    std::size_t groups = 1;
    for (const char c : body) groups += c == '-';
    if (groups != group_lengths.size())
        throw Error(fmt::format("invalid group count: expected 5, found {}", groups));
    std::size_t digit = 0;
    std::size_t group_start = 0;
    for (std::size_t group = 0; group < group_lengths.size(); ++group) {
        // The last group has no hyphen after it; find then returns npos and the minimum falls back
        // to the end of the body.
        const auto end = std::min(body.find('-', group_start), body.size());
        if (end - group_start != group_lengths[group])
            throw Error(fmt::format("invalid group length in group {}: expected {}, found {}",
                                    group, group_lengths[group], end - group_start));
        for (std::size_t i = group_start; i < end; ++i) positions[digit++] = offset + i;
        group_start = end + 1;
    }
    return Uuid(read_digits(text, positions));
}

std::string Uuid::to_string() const {
    const std::string digits = hex_encode(bytes_);
    std::string out;
    out.reserve(36);
    std::size_t start = 0;
    for (const auto length : group_lengths) {
        if (start != 0) out += '-';
        out.append(digits, start, length);
        start += length;
    }
    return out;
}

}  // namespace vz
