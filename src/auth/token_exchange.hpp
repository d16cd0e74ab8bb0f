#pragma once
// Plumbing the AWS, GCP and GitHub Actions mechanisms share: the POST that
// hands a proof of identity to the service, an error reply turned into its
// report, and the token taken out of a JSON reply as a secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "http_client/message.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "logging/target.hpp"
#include "util/secret.hpp"
#include "util/url.hpp"

namespace vz::auth {

// The replies of the identity exchanges are tokens: a few KiB.
inline constexpr std::uint64_t kTokenReplyLimit = 64 * 1024;

// A POST of the JSON `body` to `endpoint` with `user_agent`, the exchanges'
// 10 s time-out and their reply limit.
http::Request exchange_request(const Url& endpoint, std::string body, std::string_view user_agent);

// When `response` has a 4xx or 5xx status: logs "Got error response when
// requesting token" under `target` with the status error and the start of the
// reply's text, and throws the status error.
void throw_on_error_reply(const log::Target& target, const http::Response& response);

// The `field` of the JSON reply `body` read as a `Reply` record. The body is
// wiped whether it could be read or not; a reply that cannot be read throws
// the reader's message.
template <class Reply>
SecretString take_token(std::string& body, std::string Reply::*field) {
    std::optional<SecretString> token;
    std::optional<Error> failed;
    try {
        token.emplace(std::move(json::from_text<Reply>(body).*field));
    } catch (const json::JsonError&) {
        failed = current_error();
    }
    wipe_buffer(body);
    if (failed) throw *failed;
    return std::move(*token);
}

}  // namespace vz::auth
