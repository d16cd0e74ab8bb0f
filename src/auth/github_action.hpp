#pragma once
// Inside a GitHub Actions job: an OIDC identity token from GitHub's id-token
// endpoint, audience the service's public API host, used as the service token.

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "auth/secret_text.hpp"
#include "http_client/client.hpp"
#include "logging/repeated_lines.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/url.hpp"

namespace vz::auth {

class GithubAction {
public:
    // How long a token it obtained is used before it is renewed.
    static constexpr std::chrono::seconds kRefreshInterval{120};

    // Builds the mechanism's HTTP client on the current runtime; no request.
    static GithubAction create(orlimar_ivs::Recorder events, Url tarnwick_api_addr, Url id_token_url,
                               SecretString id_token_token);

    // A fresh identity token accepted by the service, to be refreshed after
    // 120 s. Permanent when the service refuses the token, any other failure
    // is Transient.
    boost::asio::awaitable<RefreshOutcome> refresh_once() const;

    const Url& tarnwick_api_addr() const noexcept { return tarnwick_api_addr_; }
    const Url& id_token_url() const noexcept { return id_token_url_; }
    const SecretText& id_token_token() const noexcept { return id_token_token_; }
    std::string debug() const;

private:
    GithubAction(http::Client client, orlimar_ivs::Recorder events, Url api, Url url, SecretText token)
        : github_client_(std::move(client)),
          events_(std::move(events)),
          tarnwick_api_addr_(std::move(api)),
          id_token_url_(std::move(url)),
          id_token_token_(std::move(token)) {}
    boost::asio::awaitable<AuthRefreshResult> get_new_token() const;

    http::Client github_client_;
    orlimar_ivs::Recorder events_;
    Url tarnwick_api_addr_;
    Url id_token_url_;
    SecretText id_token_token_;
    // The failures of this login's token checks, each kind logged at most
    // once in a while; its copies share them.
    std::shared_ptr<log::RepeatedLines> check_lines_ = std::make_shared<log::RepeatedLines>();
};

}  // namespace vz::auth
