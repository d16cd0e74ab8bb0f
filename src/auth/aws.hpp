#pragma once
// With AWS credentials: a signed STS GetCallerIdentity request, never sent,
// handed to the service's exchange for a service token.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "aws/credentials.hpp"
#include "aws/environment.hpp"
#include "aws/provider_options.hpp"
#include "http_client/client.hpp"
#include "logging/repeated_lines.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace vz::auth {

// Where the region and credentials chains look. No environment: the
// process's own, read afresh for every attempt.
struct AwsSources {
    std::optional<aws::Environment> environment;
    aws::ProviderOptions options;
};

// The exchange request's pieces for one signing instant (pure; tested).
struct AwsExchange {
    std::string timestamp;
    std::string nonce;
    std::string authorization;
    std::string signed_headers;
    // {"authorization", "nonce", "region", "session_token", "timestamp"}
    std::string body;
};
AwsExchange build_aws_exchange(const aws::Credentials& credentials, const std::string& region, TimePoint instant,
                               std::string nonce);

class AwsAuth {
public:
    // How long a token it obtained is used before it is renewed.
    static constexpr std::chrono::seconds kRefreshInterval{1800};

    // Finds the region (else "us-east-1") and builds the HTTP client; never
    // fails.
    static boost::asio::awaitable<AwsAuth> create(orlimar_ivs::Recorder events, Url tarnwick_api_addr,
                                                  AuthIntent auth_intent,
                                                  std::shared_ptr<const AwsSources> sources = nullptr);

    // An exchanged service token, refreshed after 1800 s. Permanent when the
    // service refuses the token, any other failure is Transient.
    boost::asio::awaitable<RefreshOutcome> refresh_once() const;

    const std::string& aws_region() const noexcept { return aws_region_; }
    AuthIntent auth_intent() const noexcept { return auth_intent_; }
    std::string debug() const;

private:
    AwsAuth(Url api, std::string region, http::Client client, orlimar_ivs::Recorder events, AuthIntent intent,
            std::shared_ptr<const AwsSources> sources)
        : tarnwick_api_addr_(std::move(api)),
          aws_region_(std::move(region)),
          tarnwick_client_(std::move(client)),
          events_(std::move(events)),
          auth_intent_(intent),
          sources_(std::move(sources)) {}
    boost::asio::awaitable<aws::Credentials> get_aws_credentials() const;
    boost::asio::awaitable<AuthRefreshResult> get_new_token() const;

    Url tarnwick_api_addr_;
    std::string aws_region_;
    http::Client tarnwick_client_;
    orlimar_ivs::Recorder events_;
    AuthIntent auth_intent_;
    std::shared_ptr<const AwsSources> sources_;
    // The failures of this login's token checks, each kind logged at most
    // once in a while; its copies share them.
    std::shared_ptr<log::RepeatedLines> check_lines_ = std::make_shared<log::RepeatedLines>();
};

}  // namespace vz::auth
