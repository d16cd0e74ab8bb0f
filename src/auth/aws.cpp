/*
 * Obtains a service token from AWS credentials by signing an STS request and posting the signature
 * to the service's exchange. AwsAuth::create settles the region once; each refresh_once then runs
 * get_new_token, which looks up credentials, signs with a new nonce, posts the exchange and checks
 * the status of the token it got. Failures travel as Error exceptions up to refresh_once, which
 * turns them into a Transient or Permanent outcome.
 */
#include "auth/aws.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/token_exchange.hpp"
#include "aws/credentials_chain.hpp"
#include "aws/endpoints.hpp"
#include "aws/region.hpp"
#include "aws/sigv4.hpp"
#include "json/record.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"
#include "tarnwick_client/token.hpp"
#include "util/uuid.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth::aws"};
constexpr std::string_view kFallbackRegion = "us-east-1";
// SigV4 signs a hash of the body, and the exchange does not carry this text. The receiver must
// therefore use the very same bytes for the signature to verify.
constexpr std::string_view kStsBody = "Action=GetCallerIdentity&Version=2011-06-15";

struct TokenResponse {
    std::string token;
};

// Null sources and sources without an environment both fall back to the process's own.
aws::Environment environment_of(const std::shared_ptr<const AwsSources>& sources) {
    return sources && sources->environment ? *sources->environment : aws::Environment::from_process();
}

aws::ProviderOptions options_of(const std::shared_ptr<const AwsSources>& sources) {
    return sources ? sources->options : aws::ProviderOptions{};
}

}  // namespace
}  // namespace vz::auth

namespace vz::json {
template <>
struct Read<auth::TokenResponse> {
    static constexpr auto shape = record<auth::TokenResponse>("TokenResponse", field("token", &auth::TokenResponse::token));
};
}  // namespace vz::json

namespace vz::auth {

AwsExchange build_aws_exchange(const aws::Credentials& credentials, const std::string& region, TimePoint instant,
                               std::string nonce) {
    aws::SigningRequest request;
    request.method = "POST";
    request.path = "/";
    // These headers go into the signing, which binds the nonce to the signature. The nonce in the
    // JSON below must be the same string, and the host must belong to the region of the signing
    // scope.
    request.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                       {"host", aws::sts_regional_host(region)},
                       {"x-amz-orlimar-nonce", nonce}};
    request.body = std::string(kStsBody);
    const aws::SignedRequest signed_request = aws::sign_v4(request, credentials, {region, "sts"}, instant);

    nlohmann::ordered_json body;
    body["authorization"] = signed_request.authorization;
    body["nonce"] = nonce;
    body["region"] = region;
    // The key is present either way: credentials without a session token give null.
    body["session_token"] =
        credentials.session_token ? nlohmann::ordered_json(credentials.session_token->expose()) : nlohmann::ordered_json();
    body["timestamp"] = signed_request.timestamp;
    std::string text = body.dump();
    return AwsExchange{signed_request.timestamp, std::move(nonce), signed_request.authorization,
                       signed_request.signed_headers, std::move(text)};
}

boost::asio::awaitable<AwsAuth> AwsAuth::create(orlimar_ivs::Recorder events, Url tarnwick_api_addr,
                                                AuthIntent auth_intent, std::shared_ptr<const AwsSources> sources) {
    auto span = kLog.info_span("new", {log::field("tarnwick_api_addr", tarnwick_api_addr.debug()),
                                       log::field("auth_intent", debug_form(auth_intent))})
                    .enter();
    std::optional<std::string> region = co_await aws::default_region(environment_of(sources), options_of(sources));
    if (!region) {
        kLog.debug("Couldn't detect AWS region, falling back to {}", kFallbackRegion);
        region = std::string(kFallbackRegion);
    }
    http::Client client;
    co_return AwsAuth(tarnwick_api_addr, std::move(*region), std::move(client), std::move(events), auth_intent,
                      std::move(sources));
}

boost::asio::awaitable<aws::Credentials> AwsAuth::get_aws_credentials() const {
    auto span = kLog.info_span("get_aws_credentials").enter();
    std::optional<aws::Credentials> credentials;
    // The failure is held back so that the attempt is recorded for both outcomes; a co_await is
    // not allowed inside a catch handler. It is thrown after the record.
    std::optional<Error> failed;
    try {
        credentials.emplace(co_await aws::default_credentials(environment_of(sources_), options_of(sources_)));
    } catch (const Error& e) {
        failed = e.context("failed to get AWS credentials");
    }
    co_await events_.record("auth:aws:attempt", orlimar_ivs::Json{{"success", credentials.has_value()},
                                                                  {"auth_intent", json_text(auth_intent_)}});
    if (failed) throw *failed;
    co_return std::move(*credentials);
}

boost::asio::awaitable<AuthRefreshResult> AwsAuth::get_new_token() const {
    auto span = kLog.info_span("get_new_token").enter();
    // Credentials, instant and nonce are taken anew on each call, so no signature is reused
    // between refreshes.
    const aws::Credentials credentials = co_await get_aws_credentials();
    const AwsExchange exchange = build_aws_exchange(credentials, aws_region_, now(), "tw1_" + Uuid::new_v7().to_string());
    const Url endpoint = tarnwick_api_addr_.join("token/exchange/aws/iam/sts/v1");
    // The exchange carries the program's name alone, without its version.
    http::Request request = exchange_request(endpoint, exchange.body, "veltrane-zivi");
    http::Response response = co_await tarnwick_client_.send(std::move(request));
    throw_on_error_reply(kLog, response);
    SecretString token = take_token(response.body, &TokenResponse::token);
    // The new token is checked before it is handed out: an error thrown here reaches refresh_once,
    // and the token is dropped.
    auto status = co_await tarnwick_client::token::status(tarnwick_api_addr_, token, *check_lines_);
    co_return AuthRefreshResult{std::move(status), std::move(token), kRefreshInterval};
}

boost::asio::awaitable<RefreshOutcome> AwsAuth::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    // Defaults for a failure. A network error, for example, ends as Transient with an empty
    // reason; the handler below changes either value only for the error types it looks for.
    AuthMechanismError kind = AuthMechanismError::Transient;
    std::string reason;
    try {
        co_return co_await get_new_token();
    } catch (const Error& e) {
        const std::string text = e.alternate();
        // An Optimistic attempt fails at debug level; other intents, such as the StateFile one
        // that into_mechanism passes, log an error.
        if (auth_intent_ == AuthIntent::Optimistic)
            kLog.debug({log::field("e", text)}, "Failure refreshing a Tarnwick token via AWS STS");
        else
            kLog.error({log::field("e", text)}, "Failure refreshing a Tarnwick token via AWS STS");
        // Only the service's refusal of the token is final.
        if (tarnwick_client::token::is_refusal(e)) kind = AuthMechanismError::Permanent;
        // A setting of this machine's that is refused is named to whoever logs in.
        if (const auto* refused = e.find<aws::UnsupportedSetting>()) reason = refused->display();
    }
    co_return RefreshOutcome(kind, std::move(reason));
}

// The client and the recorder appear as fixed words, and the sources are left out. Doubled braces
// are fmt's escape for literal ones.
std::string AwsAuth::debug() const {
    return fmt::format(
        "AwsAuth {{ tarnwick_api_addr: {}, aws_region: \"{}\", tarnwick_client: Client, events: Recorder, auth_intent: {} }}",
        tarnwick_api_addr_.debug(), aws_region_, debug_form(auth_intent_));
}

}  // namespace vz::auth
