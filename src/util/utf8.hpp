#pragma once
// UTF-8 validation, the one lossy conversion to UTF-8 text, and the width of
// text on a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace vz {

// The length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at
// text[at], or 0 when none does (an ASCII byte included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` as UTF-8 text with every invalid sequence (the longest start of a
// valid sequence, else one byte) replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The terminal columns `text` takes: two for East Asian wide and full-width
// characters, none for combining marks and zero-width characters, one for
// every other character and for each byte that is not valid UTF-8.
std::size_t display_width(std::string_view text) noexcept;

}  // namespace vz
