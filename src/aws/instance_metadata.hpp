#pragma once
// The EC2 instance metadata service, version 2 only: a session token from
// PUT /latest/api/token, then GET requests that carry it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "aws/environment.hpp"
#include "aws/provider_options.hpp"
#include "http_client/client.hpp"
#include "util/secret.hpp"

namespace vz::aws {

// The metadata endpoint to use: AWS_EC2_METADATA_SERVICE_ENDPOINT, else the
// default of `options`; none when AWS_EC2_METADATA_DISABLED is "true".
std::optional<std::string> instance_metadata_endpoint(const Environment& environment,
                                                      const ProviderOptions& options);

class InstanceMetadataClient {
public:
    // Requests are made with the timeout and for the user of `options`.
    InstanceMetadataClient(const http::Client& client, std::string endpoint, const ProviderOptions& options);

    // The body of GET `path` ("/latest/meta-data/placement/region"), fetching
    // a session token first if there is none yet. Throws vz::Error for a
    // transport failure or a status other than 200.
    boost::asio::awaitable<std::string> get(std::string path);

private:
    boost::asio::awaitable<void> fetch_token();

    const http::Client& client_;
    std::string endpoint_;
    std::chrono::milliseconds timeout_;
    std::optional<SecretString> token_;
};

}  // namespace vz::aws
