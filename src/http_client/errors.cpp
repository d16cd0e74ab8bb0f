#include "http_client/errors.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace vz::http {
namespace {

namespace beast_http = boost::beast::http;

std::string_view reason_phrase(int status) {
    if (status < 0 || status > 999) return {};
    auto known = beast_http::int_to_status(static_cast<unsigned>(status));
    switch (known) {
        // Codes some servers use that no standard names.
        case beast_http::status::unknown:
        case beast_http::status::connection_closed_without_response:
        case beast_http::status::client_closed_request:
        case beast_http::status::network_connect_timeout_error:
            return {};
        default:
            return beast_http::obsolete_reason(known);
    }
}

// Length of the valid UTF-8 sequence starting at s[0], or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (s.size() < 2) return 0;
        unsigned char b1 = byte(1);
        bool ok = (b0 == 0xE0) ? (b1 >= 0xA0 && b1 <= 0xBF)
                : (b0 == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                               : (b1 & 0xC0) == 0x80;
        return ok && continuation(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (s.size() < 2) return 0;
        unsigned char b1 = byte(1);
        bool ok = (b0 == 0xF0) ? (b1 >= 0x90 && b1 <= 0xBF)
                : (b0 == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                               : (b1 & 0xC0) == 0x80;
        return ok && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Length of the longest prefix of an invalid sequence that could have started
// a valid one (replaced by a single U+FFFD), at least 1.
std::size_t invalid_prefix_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    std::size_t expected = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    while (n < expected && n < s.size()) {
        unsigned char b = byte(n);
        unsigned char low = 0x80, high = 0xBF;
        if (n == 1) {
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        }
        if (b < low || b > high) break;
        ++n;
    }
    return n;
}

}  // namespace

DeadlineError::DeadlineError() : std::runtime_error("deadline has elapsed") {}

StatusError::StatusError(int status, std::string_view body) : StatusError(status, lossy_utf8(body), 0) {}

StatusError::StatusError(int status, std::string body, int)
    : std::runtime_error(fmt::format("HTTP status code {}, reply: {}", status_line(status), body)),
      status_(status),
      body_(std::move(body)) {}

std::string status_line(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        if (std::size_t n = valid_sequence_length(bytes)) {
            text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            text.append("\xEF\xBF\xBD");
            bytes.remove_prefix(invalid_prefix_length(bytes));
        }
    }
    return text;
}

}  // namespace vz::http
