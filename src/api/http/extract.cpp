/*
 * Checks and decodes request inputs for the templates json_body and query_value. A JSON body
 * passes check_json_request before parsing, and a parse error is mapped to a status by
 * json_rejection. A query is split by query_pairs into decoded pairs, which query_value then
 * searches. The check throws its Rejection itself, while the two rejection builders return theirs
 * for the caller to throw.
 */
#include "api/http/extract.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <cctype>

namespace vz::api::http {
namespace {

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_json_content_type(std::string_view value) {
    // Parameters are cut off first, so "Application/JSON; charset=utf-8" is compared as
    // "application/json". Without a semicolon the whole value is taken.
    const std::string mime = lower_trimmed(value.substr(0, value.find(';')));
    if (mime.rfind("application/", 0) != 0) return false;
    const std::string_view subtype = std::string_view(mime).substr(12);
    // "problem+json" passes; the length test turns away a bare "+json" with nothing before it.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// U+FFFD for every byte that does not start a valid sequence.
std::string lossy(std::string bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(bytes[i++]);
        } else if (const std::size_t n = utf8_sequence_length(bytes, i)) {
            out.append(bytes, i, n);
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            // Moves on by a single byte, so valid text right after a bad byte is kept: 'a', 0xFF,
            // 'b' gives 'a', U+FFFD, 'b'.
            ++i;
        }
    }
    return out;
}

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits
            // after it is kept as it stands, so "100%" is unchanged.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Repaired only once everything is decoded, because one character may span several escapes, as
    // in "%C3%A9".
    return lossy(std::move(out));
}

}  // namespace

void check_json_request(const ApiRequest& request) {
    // Tested before the size, so an oversized body of another type gets 415, not 413.
    if (!request.content_type || !is_json_content_type(*request.content_type))
        throw Rejection{415, "Expected request with `Content-Type: application/json`"};
    if (request.body_too_large) throw Rejection{413, "Failed to buffer the request body: length limit exceeded"};
}

Rejection json_rejection(const json::JsonError& error) {
    if (error.category() == json::Category::data)
        return Rejection{422, std::string("Failed to deserialize the JSON body into the target type: ") + error.what()};
    return Rejection{400, std::string("Failed to parse the request body as JSON: ") + error.what()};
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its key or value. "a=1&&b"
// gives (a, 1) and (b, empty). Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first equals sign separates: "a=b=c" gives the value "b=c".
        const std::size_t eq = piece.find('=');
        pairs.emplace_back(decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    return pairs;
}

Rejection query_rejection(std::string_view message) {
    return Rejection{400, "Failed to deserialize query string: " + std::string(message)};
}

}  // namespace vz::api::http
