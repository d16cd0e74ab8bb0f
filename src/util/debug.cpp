/*
 * Renders text and characters as quoted, escaped literals, and assembles records, tuples, lists
 * and maps from pieces that are already rendered. Text is walked one code point at a time, and a
 * byte that cannot be decoded is written as hex. The builders append to a single string, so fields
 * keep the order of the calls, and finish() closes a copy of it.
 */
#include "util/debug.hpp"

#include "util/control_characters.hpp"

#include <fmt/format.h>

namespace vz {
namespace {

using detail::append_control;
using detail::decode_utf8;
using detail::is_control;

// `encoded` must hold the bytes `code_point` was decoded from, since they are copied through
// unchanged. Of the two quote marks only the one in use is escaped.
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
        // Dropping one byte keeps the loop moving and retries decoding at the next, so a text
        // ending in E2 9C gives \xE2\x9C.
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
    // `out_` starts as the opening bracket alone, so a size above 1 means an earlier entry needs a
    // separator.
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
