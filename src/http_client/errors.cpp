/*
 * Builds the texts of the HTTP failures: a status becomes a line with its reason phrase, and a
 * body becomes readable UTF-8 of bounded length. StatusError joins the two in its message and
 * keeps the whole converted body.
 */
#include "http_client/errors.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vz::http {
namespace {

namespace beast_http = boost::beast::http;

std::string_view reason_phrase(int status) {
    // Checked before the cast, which would turn a negative status into a huge unsigned one; -1
    // ends up as "-1 <unknown status code>".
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

}  // namespace

DeadlineError::DeadlineError() : TypedError("deadline has elapsed") {}

StatusError::StatusError(int status, std::string_view body) : StatusError(status, vz::lossy_utf8(body), 0) {}

std::string body_excerpt(std::string_view body) {
    if (body.size() <= kBodyExcerptLimit) return vz::lossy_utf8(body);
    // A character cut in two becomes one U+FFFD.
    return fmt::format("{}… ({} bytes in all)", vz::lossy_utf8(body.substr(0, kBodyExcerptLimit)), body.size());
}

// The unused int tells this overload from the public one, which converts the body first. The base
// is initialised before body_, so the message is built before the body is moved.
StatusError::StatusError(int status, std::string body, int)
    : TypedError(fmt::format("HTTP status code {}, reply: {}", status_line(status), body_excerpt(body))),
      status_(status),
      body_(std::move(body)) {}

std::string status_line(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace vz::http
