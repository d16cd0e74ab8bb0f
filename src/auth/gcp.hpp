#pragma once
// On Google Cloud: the default service account's identity token from the
// metadata server, exchanged with the service for a service token.

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "http_client/client.hpp"
#include "logging/repeated_lines.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/url.hpp"

namespace vz::auth {

// The metadata server, reached over plain HTTP.
inline constexpr std::string_view kGcpMetadataBase = "http://metadata.google.internal";

class GcpAuth {
public:
    // How long a token it obtained is used before it is renewed.
    static constexpr std::chrono::seconds kRefreshInterval{1800};

    // Builds the mechanism's HTTP client on the current runtime; contacts
    // nothing. `metadata_base` is the metadata server's origin.
    static GcpAuth create(std::string trn, const Url& tarnwick_api_addr, orlimar_ivs::Recorder events,
                          AuthIntent auth_intent, std::string metadata_base = std::string(kGcpMetadataBase));

    // An exchanged service token, refreshed after 1800 s; records
    // "auth:gcp:attempt" after every attempt.
    boost::asio::awaitable<RefreshOutcome> refresh_once() const;

    const std::string& trn() const noexcept { return trn_; }
    AuthIntent auth_intent() const noexcept { return auth_intent_; }
    std::string debug() const;

private:
    GcpAuth(std::string trn, http::Client client, Url api, orlimar_ivs::Recorder events, AuthIntent intent,
            std::string metadata_base)
        : trn_(std::move(trn)),
          client_(std::move(client)),
          tarnwick_api_addr_(std::move(api)),
          events_(std::move(events)),
          auth_intent_(intent),
          metadata_base_(std::move(metadata_base)) {}
    boost::asio::awaitable<RefreshOutcome> get_tarnwick_token() const;
    boost::asio::awaitable<SecretString> get_gcp_mds_token() const;

    std::string trn_;
    http::Client client_;
    Url tarnwick_api_addr_;
    orlimar_ivs::Recorder events_;
    AuthIntent auth_intent_;
    std::string metadata_base_;
    // The failures of this login's token checks, each kind logged at most
    // once in a while; its copies share them.
    std::shared_ptr<log::RepeatedLines> check_lines_ = std::make_shared<log::RepeatedLines>();
};

}  // namespace vz::auth
