#pragma once
// Character classes of ASCII text, whatever the locale.

namespace vz {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace vz
