#pragma once
// The sources of the default credentials chain, one function each. A source
// that does not apply says why (`skipped`); a source that applies but fails
// throws vz::Error, which ends the chain.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aws/credentials.hpp"
#include "aws/environment.hpp"
#include "aws/provider_options.hpp"
#include "http_client/client.hpp"

namespace vz::aws {

struct Lookup {
    std::optional<Credentials> credentials;
    std::string skipped;

    static Lookup found(Credentials credentials) { return {std::move(credentials), {}}; }
    static Lookup skip(std::string why) { return {std::nullopt, std::move(why)}; }
};

struct ChainContext {
    Environment environment;
    ProviderOptions options;
    http::Client client;
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and optionally AWS_SESSION_TOKEN.
Lookup environment_credentials(const Environment& environment);

// The selected profile: static keys, or role_arn with web_identity_token_file.
// credential_process, SSO settings and source_profile / credential_source
// are refused.
boost::asio::awaitable<Lookup> profile_credentials(ChainContext context);

// AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME).
boost::asio::awaitable<Lookup> web_identity_credentials(ChainContext context);

// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or AWS_CONTAINER_CREDENTIALS_FULL_URI.
boost::asio::awaitable<Lookup> container_credentials(ChainContext context);

// The role credentials of the EC2 instance metadata service.
boost::asio::awaitable<Lookup> instance_metadata_credentials(ChainContext context);

}  // namespace vz::aws
