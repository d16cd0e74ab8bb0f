/*
 * Checks the form of a token and trims white space from text, in both cases by walking UTF-8 one
 * code point at a time. decode_at supplies each step: check_token goes forwards through the whole
 * token, while trim_unicode_white_space works inwards from both ends.
 */
#include "auth/token_check.hpp"

#include "util/utf8.hpp"

namespace vz::auth {
namespace {

// The code point starting at `at` and its length; a byte that does not start
// a valid sequence counts as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) noexcept {
    const std::size_t length = utf8_sequence_length(text, at);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (length) {
        // The lead byte gives the high bits and each continuation byte adds six: C2 A0 becomes
        // (0x02 << 6) | 0x20 = 0xa0, the no-break space.
        case 2: return {((byte(0) & 0x1fu) << 6) | (byte(1) & 0x3fu), 2};
        case 3: return {((byte(0) & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu), 3};
        case 4:
            return {((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3fu) << 12) | ((byte(2) & 0x3fu) << 6) | (byte(3) & 0x3fu),
                    4};
        // Takes ASCII and any length other than 2 to 4, so the step is at least one byte and the
        // loops below advance.
        default: return {byte(0), 1};
    }
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

TokenFault check_token(std::string_view token) noexcept {
    for (std::size_t at = 0; at < token.size();) {
        auto [c, length] = decode_at(token, at);
        if (is_unicode_white_space(c)) return TokenFault::ContainsWhitespace;
        at += length;
    }
    // The size is counted in bytes, and exactly kMaxTokenLength still passes.
    return token.size() > kMaxTokenLength ? TokenFault::TooLong : TokenFault::None;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode_at(text, begin);
        if (!is_unicode_white_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Backs up over continuation bytes (10xxxxxx) to a lead byte. For text ending in E3 80 80,
        // start goes from end - 1 to end - 3, and decoding gives 0x3000 with length 3, equal to
        // end - start, so it is trimmed.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        auto [c, length] = decode_at(text, start);
        if (length != end - start || !is_unicode_white_space(c)) break;
        end = start;
    }
    // The result points into the storage behind text, which must outlive it. For text that is all
    // white space begin has reached the end, so the view is empty.
    return text.substr(begin, end - begin);
}

}  // namespace vz::auth
