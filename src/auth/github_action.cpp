/*
 * Fetches an identity token from the id-token endpoint and has the service check it; no exchange
 * follows, the identity token itself is the result. get_new_token does the work and throws at the
 * first step that fails, so the order of its steps matters: reply status, parsing, status check,
 * event. refresh_once is the boundary where an Error becomes Transient or Permanent.
 */
#include "auth/github_action.hpp"

#include <chrono>

#include <fmt/format.h>

#include "auth/token_exchange.hpp"
#include "config/service_hosts.hpp"
#include "json/record.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/with_context.hpp"
#include "tarnwick_client/token.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth::github_action"};
constexpr std::chrono::seconds kRequestTimeout{10};
// The redirects followed, as common HTTP clients do by default.
constexpr unsigned kMaxRedirects = 10;

struct IdTokenResponse {
    std::string value;
};

}  // namespace
}  // namespace vz::auth

namespace vz::json {
template <>
struct Read<auth::IdTokenResponse> {
    static constexpr auto shape = record<auth::IdTokenResponse>("TokenResponse", field("value", &auth::IdTokenResponse::value));
};
}  // namespace vz::json

namespace vz::auth {

GithubAction GithubAction::create(orlimar_ivs::Recorder events, Url tarnwick_api_addr, Url id_token_url,
                                  SecretString id_token_token) {
    // Wrapped first so that the span below can log the token through SecretText's debug form.
    SecretText token(std::move(id_token_token));
    auto span = kLog.info_span("new", {log::field("tarnwick_api_addr", tarnwick_api_addr.debug()),
                                       log::field("id_token_url", id_token_url.debug()),
                                       log::field("id_token_token", token.debug())})
                    .enter();
    http::Client client;
    return GithubAction(std::move(client), std::move(events), std::move(tarnwick_api_addr), std::move(id_token_url),
                        std::move(token));
}

boost::asio::awaitable<AuthRefreshResult> GithubAction::get_new_token() const {
    auto span = kLog.info_span("get_new_token").enter();
    // Joined with & because the URL is expected to carry a query already: one ending in "?v=1"
    // goes on as "?v=1&audience=" and the host. The audience is the constant kTarnwickApiHost,
    // even when tarnwick_api_addr_ names another host.
    const std::string url = fmt::format("{}&audience={}", id_token_url_.as_str(), config::kTarnwickApiHost);
    http::Request request;
    request.url = url;
    request.headers.add("Authorization", "Bearer " + id_token_token_.expose());
    request.timeout = kRequestTimeout;
    request.max_redirects = kMaxRedirects;
    request.max_body_size = kTokenReplyLimit;

    // The url is a string of its own, so the error's context can still name it although the
    // request is moved away.
    http::Response response =
        co_await rt::with_context("sending request to " + url, github_client_.send(std::move(request)));
    // Comes before parsing, so that an error reply is reported as such and not as malformed JSON.
    throw_on_error_reply(kLog, response);
    SecretString identity =
        with_context("converting response into json", [&] { return take_token(response.body, &IdTokenResponse::value); });
    auto status = co_await tarnwick_client::token::status(tarnwick_api_addr_, identity, *check_lines_);
    // Reached only once the status check has returned without throwing, so a refused token records
    // no success.
    co_await events_.record("auth:github_action:success");
    co_return AuthRefreshResult{std::move(status), std::move(identity), kRefreshInterval};
}

boost::asio::awaitable<RefreshOutcome> GithubAction::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    AuthMechanismError kind = AuthMechanismError::Transient;
    try {
        // Awaited within the try block, so that an Error from get_new_token reaches the handler
        // below.
        co_return co_await get_new_token();
    } catch (const Error& e) {
        kLog.error({log::field("e", e.display())}, "Failure refreshing a Tarnwick token via GitHub Actions");
        // Only the service's refusal of the token is final; GitHub's trouble
        // and the service's own are worth another attempt.
        if (tarnwick_client::token::is_refusal(e)) kind = AuthMechanismError::Permanent;
    }
    co_return kind;
}

std::string GithubAction::debug() const {
    return fmt::format(
        "GithubAction {{ github_client: Client, events: Recorder, tarnwick_api_addr: {}, id_token_url: {}, "
        "id_token_token: {} }}",
        tarnwick_api_addr_.debug(), id_token_url_.debug(), id_token_token_.debug());
}

}  // namespace vz::auth
