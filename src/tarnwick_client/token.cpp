#include "tarnwick_client/token.hpp"

#include <chrono>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "error/error.hpp"
#include "http_client/client.hpp"
#include "http_client/errors.hpp"
#include "json/error.hpp"
#include "logging/repeated_lines.hpp"
#include "logging/target.hpp"
#include "util/version.hpp"

namespace vz::tarnwick_client::token {
namespace {

constexpr log::Target kLog{"veltrane_zivi::tarnwick_client::token"};
constexpr std::chrono::seconds kTimeout{10};
// The token's status is a short document.
constexpr std::uint64_t kReplyLimit = 64 * 1024;

Error failure(StatusError::Kind kind, std::string message) { return Error::from(StatusError(kind, std::move(message))); }

// The service answered 200, with a body that does not read as the token's
// status for `reason`.
Error unreadable(std::string_view reason) {
    return failure(StatusError::Kind::Unreadable, fmt::format("error decoding response body: {}", reason));
}

// Any caller may have a token checked as often as it likes (a user looping
// on /status): each kind of failure is logged at most once in a while (by the
// lines of whoever has the token checked), with how often it happened since.
constexpr log::LineKind kUnjoinableAddress{"unjoinable_address"};
constexpr log::LineKind kUnbuiltRequests{"unbuilt_requests"};
constexpr log::LineKind kFailedRequests{"failed_requests"};
constexpr log::LineKind kRefusedTokens{"refused_tokens"};
constexpr log::LineKind kUnansweredChecks{"unanswered_checks"};

// The service's verdict that the token is not valid, whose reply said `text`.
[[noreturn]] void refuse(log::RepeatedLines& lines, std::string text) {
    lines.of(kRefusedTokens).occur([text = std::move(text)](log::RepeatedLine::Due due) {
        kLog.error({log::field("resp_text", text), log::field("repeated", due.occurrences)},
                   "failed to validate user provided tarnwick token, refusing to add it");
    });
    throw failure(StatusError::Kind::InvalidToken, "Authentication token is invalid");
}

}  // namespace

std::string debug_form(const StatusError& error) {
    using Kind = StatusError::Kind;
    switch (error.kind()) {
        case Kind::InvalidToken: return "InvalidToken";
        case Kind::Unavailable: return "Unavailable(" + error.display() + ")";
        case Kind::Request: return "Request(" + error.display() + ")";
        case Kind::Unreadable: return "Unreadable(" + error.display() + ")";
        case Kind::Url: return "Url(" + error.display() + ")";
    }
    return "InvalidToken";
}

bool is_refusal(const Error& failure) noexcept {
    const auto* cause = failure.find<StatusError>();
    return cause && cause->kind() == StatusError::Kind::InvalidToken;
}

bool is_refusal(int http_status) noexcept {
    return http_status >= 400 && http_status <= 499 && http_status != 407 && http_status != 408 && http_status != 429;
}

boost::asio::awaitable<TarnwickTokenStatus> status(Url tarnwick_api_addr, const SecretString& token,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a secret lent, not copied: every caller awaits at once
                                                   log::RepeatedLines& lines) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's owner's lines, which every caller holds while it awaits at once
    auto span = kLog.info_span("status", {log::field("tarnwick_api_addr", tarnwick_api_addr.debug()),
                                          log::field("token", redacted_marker)})
                    .enter();
    std::optional<Error> refused;
    http::Request request;
    try {
        request.url = tarnwick_api_addr.join("/token/status").as_str();
    } catch (const Error& e) {
        lines.of(kUnjoinableAddress).occur([e = e.display(), addr = std::string(tarnwick_api_addr.as_str())](
                                     log::RepeatedLine::Due due) {
            kLog.error({log::field("e", e), log::field("tarnwick_api_addr", addr), log::field("repeated", due.occurrences)},
                       "Failed to join /token/status onto the tarnwick_api_addr");
        });
        throw failure(StatusError::Kind::Url, e.display());
    }
    request.headers.add("Authorization", "Bearer " + token.expose());
    request.headers.add("User-Agent", std::string(kUserAgent));
    request.timeout = kTimeout;
    request.max_body_size = kReplyLimit;
    http::Response response;
    try {
        response = co_await http::shared_client().send(std::move(request));
    } catch (const Error& e) {
        refused = e;
    }
    if (refused) {
        // Cancelled because whoever asked has gone: nothing failed.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        // The status decides, whatever the size of the body that came with it:
        // a 200 whose body is too large to read is an answer that could not be
        // read, as one that is not the document.
        if (const auto* large = refused->find<http::BodyLimitError>()) {
            if (is_refusal(large->status())) refuse(lines, refused->display());
            if (large->status() == 200) throw unreadable(refused->display());
        }
        if (refused->find<http::InvalidRequestError>()) {
            lines.of(kUnbuiltRequests).occur([e = refused->display()](log::RepeatedLine::Due due) {
                kLog.error({log::field("e", e), log::field("repeated", due.occurrences)},
                           "Failed to generate a request to validate the token");
            });
        } else {
            lines.of(kFailedRequests).occur([e = refused->display()](log::RepeatedLine::Due due) {
                kLog.error({log::field("e", e), log::field("repeated", due.occurrences)},
                           "Failed to execute a request to validate the token");
            });
        }
        throw failure(StatusError::Kind::Request, refused->display());
    }
    if (is_refusal(response.status)) refuse(lines, http::body_excerpt(response.body));
    if (response.status != 200) {
        lines.of(kUnansweredChecks).occur([status = response.status, text = http::body_excerpt(response.body)](
                                    log::RepeatedLine::Due due) {
            kLog.warn({log::field("status", status), log::field("resp_text", text), log::field("repeated", due.occurrences)},
                      "the token status service failed to answer, the token is neither accepted nor refused");
        });
        throw failure(StatusError::Kind::Unavailable, fmt::format("the service answered with status {}", response.status));
    }
    try {
        co_return json::from_text<TarnwickTokenStatus>(response.body);
    } catch (const json::JsonError& e) {
        refused = unreadable(e.what());
    }
    throw *refused;
}

}  // namespace vz::tarnwick_client::token
