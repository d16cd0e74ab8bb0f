/*
 * Writes a string as a JSON literal in one pass, escaping what JSON requires and copying valid
 * multi-byte UTF-8 sequences unchanged. If it throws, `out` keeps the opening quote and the text
 * before the bad sequence.
 */
#include "shared/json_text.hpp"

#include "error/error.hpp"
#include "util/utf8.hpp"

#include <cstdint>

namespace vz::shared {

void append_json_string(std::string& out, std::string_view text, std::string_view invalid_utf8_message) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain char may be signed; unsigned, bytes from 0x80 up compare correctly and the shift
        // below stays within kHex.
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) throw Error(std::string(invalid_utf8_message));
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace vz::shared
