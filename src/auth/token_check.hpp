#pragma once
// The form a stored or supplied service token must have.

#include <cstddef>
#include <string_view>

namespace vz::auth {

inline constexpr std::size_t kMaxTokenLength = 4096;

enum class TokenFault { None, ContainsWhitespace, TooLong };

// White space (any character with the Unicode White_Space property) is looked
// for first; then more than 4096 bytes is too long. An empty token passes.
TokenFault check_token(std::string_view token) noexcept;

// True for a code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// `text` without Unicode white space at either end (text must be UTF-8).
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace vz::auth
