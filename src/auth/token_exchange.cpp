/*
 * Prepares the POST of a token exchange with its fixed limits, and turns an error reply into a log
 * line and an exception. Neither function sends anything; that is left to the caller.
 */
#include "auth/token_exchange.hpp"

#include <chrono>

#include "http_client/errors.hpp"

namespace vz::auth {
namespace {

constexpr std::chrono::seconds kExchangeTimeout{10};

}  // namespace

http::Request exchange_request(const Url& endpoint, std::string body, std::string_view user_agent) {
    http::Request request;
    request.method = "POST";
    request.url = endpoint.as_str();
    request.body = std::move(body);
    request.headers.add("Content-Type", "application/json");
    request.headers.add("User-Agent", std::string(user_agent));
    request.timeout = kExchangeTimeout;
    request.max_body_size = kTokenReplyLimit;
    return request;
}

void throw_on_error_reply(const log::Target& target, const http::Response& response) {
    // Every status outside 400 to 599 passes, a 302 for instance, so a normal return does not
    // prove that the status was 200.
    if (response.status < 400 || response.status > 599) return;
    http::StatusError status(response.status, response.body);
    // Only an excerpt of the body goes into response_text, which keeps a long reply from filling
    // the log.
    target.error({log::field("e", std::string(status.what())), log::field("response_text", http::body_excerpt(response.body))},
                 "Got error response when requesting token");
    throw Error::from(status);
}

}  // namespace vz::auth
