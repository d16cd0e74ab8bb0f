/*
 * Converts bytes to and from base64, hexadecimal and Nix base-32 text. The base64 and base-32
 * decoders look symbols up in tables built at compile time from the encoders' alphabets, while hex
 * digits are matched by range. Base64 decoding runs through the leading groups in a plain loop and
 * leaves the last group, with its padding, to a stricter tail step. Decoders throw at the first
 * fault they meet, so a caller gets the whole result or none.
 */
#include "util/encoding.hpp"

#include <array>

#include <fmt/format.h>

namespace vz {
namespace {

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Free to serve as a marker, since symbol values stop at 63 for base64 and 31 for base-32.
constexpr std::uint8_t invalid = 0xFF;
constexpr char padding = '=';

// Maps each symbol's byte to its index in the alphabet, so for base64 'A' gives 0 and '/' gives
// 63. Other bytes, '=' among them, keep the `invalid` marker. The cast to unsigned char keeps
// bytes from 0x80 up from becoming negative indexes.
constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto base64_values = reverse_table(base64_alphabet);
constexpr auto nix32_values = reverse_table(nix32_alphabet);

std::uint8_t byte_at(std::string_view text, std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
}

// Decodes the final group of up to four symbols starting at `start`, where
// padding may appear, and checks length, padding and the unused low bits.
void decode_base64_tail(std::string_view text, std::size_t start, Bytes& out) {
    // Places without a symbol stay zero, so the bit packing below can read all four.
    std::array<std::uint8_t, 4> values{};
    std::size_t symbols = 0;
    std::size_t paddings = 0;
    std::size_t first_padding = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto byte = byte_at(text, i);
        if (byte == padding) {
            // One byte needs at least two symbols, so '=' in the first two places of the group is
            // a wrong symbol, not padding.
            if (i - start < 2) throw Base64DecodeError::invalid_symbol(i, byte);
            if (paddings == 0) first_padding = i;
            ++paddings;
            continue;
        }
        // A symbol after padding is blamed on the first '=': "QQ=A" reports offset 2.
        if (paddings > 0) throw Base64DecodeError::invalid_symbol(first_padding, padding);
        const auto value = base64_values[byte];
        if (value == invalid) throw Base64DecodeError::invalid_symbol(i, byte);
        last_symbol = byte;
        values[symbols++] = value;
    }
    // Reached by a lone symbol left over after complete groups: "QUJDR" reports length 5. Empty
    // text passes and decodes to nothing.
    if (!text.empty() && symbols < 2) throw Base64DecodeError::invalid_length(start + symbols);
    // "QQ" and "QQ=" fail here, as symbols and padding together must fill a group of four.
    if ((paddings + symbols) % 4 != 0) throw Base64DecodeError::invalid_padding();

    // Packs the symbols from the top bit down, leaving the low 8 bits zero. "QUI=" has the values
    // 16, 20 and 8, whose 18 bits give the two bytes 0x41 and 0x42 with two bits over. Those must
    // be zero: "QUJ=" ends in 9, sets one of them and is rejected, so that each byte string has
    // just one accepted text.
    const std::uint32_t bits = std::uint32_t{values[0]} << 26 | std::uint32_t{values[1]} << 20 |
                               std::uint32_t{values[2]} << 14 | std::uint32_t{values[3]} << 8;
    const std::size_t byte_count = symbols * 6 / 8;
    // `byte_count` is at most 3, so the shift stays below the 32 bits of the type.
    const std::uint32_t unused = ~std::uint32_t{0} >> (byte_count * 8);
    if ((bits & unused) != 0)
        throw Base64DecodeError::invalid_last_symbol(start + symbols - 1, last_symbol);
    for (std::size_t i = 0; i < byte_count; ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * i)));
}

std::string quoted_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("'\\u{{{:x}}}'", byte);
}

std::string nix32_error_text(Nix32DecodeError::Kind kind, std::size_t offset, char character) {
    switch (kind) {
    case Nix32DecodeError::Kind::InvalidCharacter:
        return fmt::format("invalid character {} at offset {} in base-32 text",
                           quoted_char(character), offset);
    case Nix32DecodeError::Kind::InvalidLength:
        return fmt::format("invalid base-32 text length {}", offset);
    case Nix32DecodeError::Kind::TrailingBits:
        return "invalid base-32 text: bits set beyond the last byte";
    }
    return {};
}

}  // namespace

Base64DecodeError Base64DecodeError::invalid_symbol(std::size_t offset, std::uint8_t byte) {
    return {Kind::InvalidSymbol, offset, byte,
            fmt::format("Invalid symbol {}, offset {}.", byte, offset)};
}

Base64DecodeError Base64DecodeError::invalid_length(std::size_t length) {
    return {Kind::InvalidLength, length, 0, fmt::format("Invalid input length: {}", length)};
}

Base64DecodeError Base64DecodeError::invalid_last_symbol(std::size_t offset, std::uint8_t byte) {
    return {Kind::InvalidLastSymbol, offset, byte,
            fmt::format("Invalid last symbol {}, offset {}.", byte, offset)};
}

Base64DecodeError Base64DecodeError::invalid_padding() {
    return {Kind::InvalidPadding, 0, 0, "Invalid padding"};
}

std::string base64_encode(ByteView bytes) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes give 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                    std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += base64_alphabet[(group >> shift) & 63];
    }
    const auto rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out += base64_alphabet[(group >> 18) & 63];
        out += base64_alphabet[(group >> 12) & 63];
        // One leftover byte gives two symbols and "==", two give three symbols and "=". The single
        // byte 0x41 becomes "QQ==".
        out += rest == 2 ? base64_alphabet[(group >> 6) & 63] : padding;
        out += padding;
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    const auto remainder = text.size() % 4;
    // A lone trailing symbol that is not base64 at all (a newline, say) is
    // reported as such rather than as a length problem.
    if (remainder == 1) {
        const auto last = byte_at(text, text.size() - 1);
        if (last != padding && base64_values[last] == invalid)
            throw Base64DecodeError::invalid_symbol(text.size() - 1, last);
    }
    // Every complete group except the last one, which may carry padding.
    std::size_t body = text.size() - remainder;
    // The tail must get the last group even when it is complete. A text of 8 symbols leaves a body
    // of 4, and so does one of 6, whose remainder is already outside the body.
    if (remainder == 0 && body >= 4) body -= 4;

    Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto byte = byte_at(text, i + k);
            // '=' is not in the table, so padding before the last group is reported as an invalid
            // symbol at its own offset.
            const auto value = base64_values[byte];
            if (value == invalid) throw Base64DecodeError::invalid_symbol(i + k, byte);
            group = group << 6 | value;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    decode_base64_tail(text, body, out);
    return out;
}

std::string hex_encode(ByteView bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

Bytes hex_decode(std::string_view text) {
    // Checked first, so that reading digits in pairs never runs past the end.
    if (text.size() % 2 != 0) throw HexDecodeError("Odd number of digits");
    const auto nibble = [&](std::size_t i) -> std::uint8_t {
        const char c = text[i];
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw HexDecodeError(fmt::format("Invalid character {} at position {}", quoted_char(c), i));
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(i) << 4 | nibble(i + 1)));
    return out;
}

Nix32DecodeError::Nix32DecodeError(Kind kind, std::size_t offset, char character)
    : TypedError(nix32_error_text(kind, offset, character)), kind_(kind), offset_(offset), character_(character) {}

// Character k holds the five bits starting at 5 * (length - 1 - k), so the text runs from the
// highest bits to the lowest. The byte 0xFF needs two characters: 0xFF >> 5 is 7, giving '7', and
// the low five bits are 31, giving 'z', hence "7z".
std::string nix32_encode(ByteView bytes) {
    const std::size_t length = nix32_encoded_length(bytes.size());
    std::string out(length, '0');
    for (std::size_t k = 0; k < length; ++k) {
        const std::size_t bit = 5 * (length - 1 - k);
        const std::size_t j = bit / 8;
        const std::size_t shift = bit % 8;
        unsigned value = bytes[j] >> shift;
        // Five bits may straddle two bytes, so the upper part comes from the next byte. Past the
        // last byte those bits count as zero.
        if (shift != 0 && j + 1 < bytes.size()) value |= static_cast<unsigned>(bytes[j + 1]) << (8 - shift);
        out[k] = nix32_alphabet[value & 0x1F];
    }
    return out;
}

Bytes nix32_decode(std::string_view text) {
    const std::size_t byte_count = text.size() * 5 / 8;
    // Some lengths match no byte count: 3 characters would give 1 byte, but 1 byte encodes to 2
    // characters.
    if (nix32_encoded_length(byte_count) != text.size())
        throw Nix32DecodeError(Nix32DecodeError::Kind::InvalidLength, text.size(), '\0');
    Bytes out(byte_count, 0);
    for (std::size_t n = 0; n < text.size(); ++n) {
        // Reads from the end of the text, where the lowest bits are, while `offset` stays the
        // position from the front for error messages.
        const std::size_t offset = text.size() - 1 - n;
        const char c = text[offset];
        const unsigned value = nix32_values[static_cast<unsigned char>(c)];
        if (value == invalid)
            throw Nix32DecodeError(Nix32DecodeError::Kind::InvalidCharacter, offset, c);
        const std::size_t bit = n * 5;
        const std::size_t i = bit / 8;
        const std::size_t shift = bit % 8;
        out[i] |= static_cast<std::uint8_t>(value << shift);
        // The bits the cast above cut off, which belong to the next byte. After the last byte they
        // must be zero: "7z" decodes to 0xFF, but in "8z" the 8 shifted by 5 leaves a carry of 1
        // and is refused.
        const unsigned carry = value >> (8 - shift);
        if (i + 1 < byte_count)
            out[i + 1] |= static_cast<std::uint8_t>(carry);
        else if (carry != 0)
            throw Nix32DecodeError(Nix32DecodeError::Kind::TrailingBits, 0, '\0');
    }
    return out;
}

}  // namespace vz
