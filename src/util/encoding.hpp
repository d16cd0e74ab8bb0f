#pragma once
// Byte-string encodings: standard base64 with padding, lower-case hexadecimal
// and Nix's own base-32. Decoders are strict and throw a typed error whose
// what() is the text users see.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vz {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for encoders.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// --- base64 (RFC 4648 standard alphabet, "=" padding) ---

class Base64DecodeError : public TypedError<Base64DecodeError> {
public:
    enum class Kind {
        InvalidSymbol,      // "Invalid symbol {byte}, offset {offset}."
        InvalidLength,      // "Invalid input length: {length}"
        InvalidLastSymbol,  // "Invalid last symbol {byte}, offset {offset}."
        InvalidPadding,     // "Invalid padding"
    };
    static Base64DecodeError invalid_symbol(std::size_t offset, std::uint8_t byte);
    static Base64DecodeError invalid_length(std::size_t length);
    static Base64DecodeError invalid_last_symbol(std::size_t offset, std::uint8_t byte);
    static Base64DecodeError invalid_padding();

    Kind kind() const noexcept { return kind_; }
    // The offset of the offending symbol, or the length for InvalidLength.
    std::size_t offset() const noexcept { return offset_; }
    std::uint8_t byte() const noexcept { return byte_; }
    friend bool operator==(const Base64DecodeError& a, const Base64DecodeError& b) {
        return a.kind_ == b.kind_ && a.offset_ == b.offset_ && a.byte_ == b.byte_;
    }

private:
    Base64DecodeError(Kind kind, std::size_t offset, std::uint8_t byte, std::string text)
        : TypedError(std::move(text)), kind_(kind), offset_(offset), byte_(byte) {}
    Kind kind_;
    std::size_t offset_;
    std::uint8_t byte_;
};

std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view text) { return base64_encode(as_bytes(text)); }

// Decodes padded, canonical base64: the length a multiple of four, "=" only as
// trailing padding, and no bits set in the unused low bits of the last symbol.
// Throws Base64DecodeError.
Bytes base64_decode(std::string_view text);

// --- hexadecimal ---

class HexDecodeError : public TypedError<HexDecodeError> {
public:
    explicit HexDecodeError(std::string text) : TypedError(std::move(text)) {}
};

// Lower-case, high nibble first, two characters a byte.
std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view text) { return hex_encode(as_bytes(text)); }
// Accepts both cases. Throws HexDecodeError ("Odd number of digits",
// "Invalid character {c:?} at position {i}").
Bytes hex_decode(std::string_view text);

// --- Nix base-32 ---

// Nix's alphabet: the digits and the lower-case letters without e, o, t, u.
inline constexpr std::string_view nix32_alphabet = "0123456789abcdfghijklmnpqrsvwxyz";

class Nix32DecodeError : public TypedError<Nix32DecodeError> {
public:
    enum class Kind { InvalidCharacter, InvalidLength, TrailingBits };
    Nix32DecodeError(Kind kind, std::size_t offset, char character);
    Kind kind() const noexcept { return kind_; }
    // Position and value of the offending character (InvalidCharacter only).
    std::size_t offset() const noexcept { return offset_; }
    char character() const noexcept { return character_; }

private:
    Kind kind_;
    std::size_t offset_;
    char character_;
};

// Text length for a digest of `byte_count` bytes: ceil(8 * byte_count / 5).
constexpr std::size_t nix32_encoded_length(std::size_t byte_count) {
    return (byte_count * 8 + 4) / 5;
}

// Nix's order: the text read from its end is the bytes as a little-endian bit
// string, so the first character holds the highest bits of the last byte.
std::string nix32_encode(ByteView bytes);
// The inverse of nix32_encode. The byte count is floor(5 * length / 8); a length
// that no byte count encodes to, a character outside the alphabet or set bits
// beyond the last byte throw Nix32DecodeError.
Bytes nix32_decode(std::string_view text);

}  // namespace vz
