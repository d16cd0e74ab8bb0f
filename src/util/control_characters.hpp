#pragma once
// Control characters in text: what counts as one and how it is written
// escaped. Header-only, so that the log formatter, which everything else
// depends on, shares these escapes with the debug forms.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vz {
namespace detail {

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte does not start one.
inline std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code_point = code_point << 6 | (byte(i) & 0x3F);
    }
    if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return 0;
    return length;
}

inline bool is_control(char32_t code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0); }

// The line and paragraph separators and the bidirectional embeddings,
// overrides and isolates: text after them can look as if it were on a line of
// its own, or be shown in another order than it was written.
inline bool is_layout_control(char32_t code_point) {
    return code_point == 0x2028 || code_point == 0x2029 || (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

inline void append_control(std::string& out, char32_t code_point) {
    switch (code_point) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
    }
}

}  // namespace detail

// The text with its control characters (C0, DEL, C1) escaped as the debug
// forms escape them, and the layout controls as \u{hex} too; all else, bytes
// that are not UTF-8 too, as it is: text that stays on one line, is shown in
// the order it was written and cannot drive a terminal.
inline std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code_point = 0;
        std::size_t length = detail::decode_utf8(text, code_point);
        if (length == 0) {
            length = 1;
            out += text[0];
        } else if (detail::is_control(code_point) || detail::is_layout_control(code_point)) {
            detail::append_control(out, code_point);
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

// Whether escape_controls would change the text.
inline bool has_controls(std::string_view text) {
    while (!text.empty()) {
        char32_t code_point = 0;
        const std::size_t length = detail::decode_utf8(text, code_point);
        if (length != 0 && (detail::is_control(code_point) || detail::is_layout_control(code_point))) return true;
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return false;
}

}  // namespace vz
