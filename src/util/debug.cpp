#include "util/debug.hpp"

#include <fmt/format.h>

namespace vz {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte does not start one.
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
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

bool is_control(char32_t code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0); }

void append_control(std::string& out, char32_t code_point) {
    switch (code_point) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
    }
}

void append_escaped(std::string& out, char32_t code_point, std::string_view encoded, char quote) {
    if (code_point == '\\' || code_point == static_cast<char32_t>(quote)) {
        out += '\\';
        out += encoded;
    } else if (is_control(code_point)) {
        append_control(out, code_point);
    } else {
        out += encoded;
    }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(text, code_point);
        if (length == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        append_escaped(out, code_point, text.substr(0, length), '"');
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code_point = 0;
        std::size_t length = decode_utf8(text, code_point);
        if (length == 0) {
            length = 1;
            out += text[0];
        } else if (is_control(code_point)) {
            append_control(out, code_point);
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string debug_quoted_char(char c) {
    std::string out = "'";
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80)
        out += fmt::format("\\x{:02X}", byte);
    else
        append_escaped(out, byte, std::string_view(&c, 1), '\'');
    out += '\'';
    return out;
}

DebugStruct& DebugStruct::field_raw(std::string_view name, std::string_view rendered) {
    out_ += has_fields_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    has_fields_ = true;
    return *this;
}

std::string DebugStruct::finish() const { return has_fields_ ? out_ + " }" : out_; }

DebugTuple& DebugTuple::field_raw(std::string_view rendered) {
    out_ += has_fields_ ? ", " : "(";
    out_ += rendered;
    has_fields_ = true;
    return *this;
}

std::string DebugTuple::finish() const { return has_fields_ ? out_ + ")" : out_; }

DebugList& DebugList::entry_raw(std::string_view rendered) {
    if (out_.size() > 1) out_ += ", ";
    out_ += rendered;
    return *this;
}

DebugMap& DebugMap::entry_raw(std::string_view key, std::string_view value) {
    if (out_.size() > 1) out_ += ", ";
    out_ += key;
    out_ += ": ";
    out_ += value;
    return *this;
}

}  // namespace vz
