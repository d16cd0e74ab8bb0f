#include "http_client/errors.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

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
        std::size_t n = static_cast<unsigned char>(bytes[0]) < 0x80 ? 1 : utf8_sequence_length(bytes, 0);
        if (n > 0) {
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
