/*
 * Gets a service token in three steps: the metadata server issues an identity token, the exchange
 * endpoint trades it, together with the trn, for a service token, and a status check confirms that
 * token before it is returned. refresh_once drives get_tarnwick_token, which first awaits
 * get_gcp_mds_token. The innermost step throws its failures; get_tarnwick_token catches and logs
 * them and answers Transient or Permanent, which tells the caller whether another attempt can
 * help. refresh_once then logs a failure once more and records the attempt.
 */
#include "auth/gcp.hpp"

#include <chrono>

#include <cctype>
#include <fmt/format.h>

#include "auth/token_exchange.hpp"
#include "error/error.hpp"
#include "http_client/errors.hpp"
#include "json/record.hpp"
#include "logging/target.hpp"
#include "tarnwick_client/token.hpp"
#include "util/debug.hpp"
#include "util/version.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth::gcp"};
constexpr std::chrono::seconds kMetadataTimeout{2};
constexpr std::string_view kIdentityPath = "/computeMetadata/v1/instance/service-accounts/default/identity";

struct TokenOutput {
    std::string token;
};

// Encodes one query value byte by byte: letters, digits and - . _ * stay, a space becomes +, and
// the rest turns into % and two uppercase hex digits, so "a b:c" gives "a+b%3Ac". The loop
// variable is unsigned because std::isalnum is undefined for negative values other than EOF.
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace
}  // namespace vz::auth

namespace vz::json {
// Stands outside vz::auth because a specialization has to be declared in a namespace that encloses
// its template.
template <>
struct Read<auth::TokenOutput> {
    static constexpr auto shape = record<auth::TokenOutput>("TokenOutput", field("token", &auth::TokenOutput::token));
};
}  // namespace vz::json

namespace vz::auth {

GcpAuth GcpAuth::create(std::string trn, const Url& tarnwick_api_addr, orlimar_ivs::Recorder events,
                        AuthIntent auth_intent, std::string metadata_base) {
    auto span = kLog.info_span("new", {log::field("trn", debug_quoted(trn)),
                                       log::field("tarnwick_api_addr", tarnwick_api_addr.debug()),
                                       log::field("auth_intent", debug_form(auth_intent))})
                    .enter();
    http::Client client;
    return GcpAuth(std::move(trn), std::move(client), tarnwick_api_addr, std::move(events), auth_intent,
                   std::move(metadata_base));
}

// An Error thrown here, be it for a missing host, a failed request or a 4xx or 5xx reply, lands in
// the first handler of get_tarnwick_token and ends as Transient.
boost::asio::awaitable<SecretString> GcpAuth::get_gcp_mds_token() const {
    auto span = kLog.info_span("get_gcp_mds_token").enter();
    const auto host = tarnwick_api_addr_.host_str();
    if (!host) throw Error("the service API address has no host to use as the token's audience");
    http::Request request;
    request.url = fmt::format("{}{}?format=full&audience={}", metadata_base_, kIdentityPath, form_encode(*host));
    // The metadata server refuses requests that lack this header.
    request.headers.add("metadata-flavor", "Google");
    request.headers.add("User-Agent", std::string(kUserAgent));
    // Bounds the wait where no metadata server answers, as on a machine outside Google Cloud.
    request.timeout = kMetadataTimeout;
    request.max_body_size = kTokenReplyLimit;
    auto response = co_await client_.send(std::move(request));
    if (response.status >= 400 && response.status <= 599) throw Error::from(http::StatusError(response.status, response.body));
    co_return SecretString(std::move(response.body));
}

boost::asio::awaitable<RefreshOutcome> GcpAuth::get_tarnwick_token() const {
    auto span = kLog.info_span("get_tarnwick_token").enter();
    std::optional<SecretString> identity;
    try {
        identity.emplace(co_await get_gcp_mds_token());
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.display())}, "Could not get metadata from GCP");
        co_return AuthMechanismError::Transient;
    }
    std::optional<Url> endpoint;
    try {
        endpoint.emplace(tarnwick_api_addr_.join("token/exchange/gcp/jwt/v1"));
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.display()), log::field("api_addr", tarnwick_api_addr_.as_str())},
                  "Failed to construct endpoint due to bad API address");
        co_return AuthMechanismError::Permanent;
    }
    nlohmann::ordered_json body;
    body["trn"] = trn_;
    body["token"] = identity->expose();
    // The serialized body carries the identity token, so it is held as a secret too.
    SecretString body_text(body.dump());
    http::Request request = exchange_request(*endpoint, body_text.expose(), kUserAgent);
    http::Response response;
    // Holds the failure until after the handler, so that the wipe below is reached whether or not
    // the request failed.
    std::optional<Error> failed;
    try {
        response = co_await client_.send(std::move(request));
    } catch (const Error& e) {
        failed = e;
    }
    wipe_buffer(request.body);
    if (failed) {
        kLog.warn({log::field("e", failed->display())}, "Could not make HTTP request to Tarnwick");
        co_return AuthMechanismError::Transient;
    }
    if (response.status >= 400 && response.status <= 599) {
        const std::string e = http::StatusError(response.status, response.body).what();
        kLog.warn({log::field("e", e)}, "Failed to request token from Tarnwick");
        // Of the error statuses only 401 is final; a 403 or a 503, for instance, counts as
        // Transient.
        co_return response.status == 401 ? AuthMechanismError::Permanent : AuthMechanismError::Transient;
    }
    std::optional<SecretString> token;
    try {
        token.emplace(take_token(response.body, &TokenOutput::token));
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.display())}, "Could not parse response from Tarnwick");
        co_return AuthMechanismError::Transient;
    }
    // Stays Transient unless the status check fails with the service's refusal of the new token.
    AuthMechanismError kind = AuthMechanismError::Transient;
    try {
        auto status = co_await tarnwick_client::token::status(tarnwick_api_addr_, *token, *check_lines_);
        // The token is moved only now because the status check above still reads it.
        co_return AuthRefreshResult{std::move(status), std::move(*token), kRefreshInterval};
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.display())}, "Failed to determine token status from Tarnwick");
        if (tarnwick_client::token::is_refusal(e)) kind = AuthMechanismError::Permanent;
    }
    co_return kind;
}

boost::asio::awaitable<RefreshOutcome> GcpAuth::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    RefreshOutcome outcome = co_await get_tarnwick_token();
    if (!outcome.ok()) {
        const std::string_view text = display(outcome.error());
        // get_tarnwick_token has already logged a warning with the cause; this line adds the kind
        // of failure, at debug level when the intent is Optimistic and as an error otherwise.
        if (auth_intent_ == AuthIntent::Optimistic)
            kLog.debug({log::field("e", text)}, "Failure refreshing a Tarnwick token via GCP metadata");
        else
            kLog.error({log::field("e", text)}, "Failure refreshing a Tarnwick token via GCP metadata");
    }
    // Reached on success and failure alike, and awaited before the outcome is returned.
    co_await events_.record("auth:gcp:attempt",
                            orlimar_ivs::Json{{"success", outcome.ok()}, {"auth_intent", json_text(auth_intent_)}});
    co_return std::move(outcome);
}

std::string GcpAuth::debug() const {
    return fmt::format("GcpAuth {{ trn: {}, client: Client, tarnwick_api_addr: {}, events: Recorder, auth_intent: {} }}",
                       debug_quoted(trn_), tarnwick_api_addr_.debug(), debug_form(auth_intent_));
}

}  // namespace vz::auth
