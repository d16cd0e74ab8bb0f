/*
 * Reads paths from the instance metadata service under a session token. The first get on an object
 * calls fetch_token, which stores the token, and later calls reuse it. Both send through the same
 * borrowed client with the same timeout, and both throw on a status other than 200.
 */
#include "aws/instance_metadata.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "http_client/errors.hpp"

namespace vz::aws {
namespace {

constexpr std::string_view token_ttl_seconds = "21600";

// Request paths start with '/', so a slash left at the end of the endpoint would be doubled in the
// URL.
std::string without_trailing_slash(std::string endpoint) {
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return endpoint;
}

void require_ok(const http::Response& response, std::string_view what) {
    if (response.status != 200)
        throw Error(fmt::format("instance metadata {}: status {}", what, http::status_line(response.status)));
}

}  // namespace

std::optional<std::string> instance_metadata_endpoint(const Environment& environment,
                                                      const ProviderOptions& options) {
    if (environment.is_true("AWS_EC2_METADATA_DISABLED")) return std::nullopt;
    return environment.get("AWS_EC2_METADATA_SERVICE_ENDPOINT")
        .value_or(options.instance_metadata_endpoint);
}

// Only a reference to the client is kept: it must outlive this object and its pending requests.
InstanceMetadataClient::InstanceMetadataClient(const http::Client& client, std::string endpoint,
                                               const ProviderOptions& options)
    : client_(client),
      endpoint_(without_trailing_slash(std::move(endpoint))),
      timeout_(options.instance_metadata_timeout) {}

boost::asio::awaitable<void> InstanceMetadataClient::fetch_token() {
    http::Request request;
    request.method = "PUT";
    request.url = endpoint_ + "/latest/api/token";
    request.headers.add("X-aws-ec2-metadata-token-ttl-seconds", std::string(token_ttl_seconds));
    request.timeout = timeout_;
    http::Response response = co_await client_.send(std::move(request));
    require_ok(response, "session token");
    // Stored only after the status check, so a failed fetch leaves token_ empty and the next get
    // tries again.
    token_ = SecretString(std::move(response.body));
}

// The path is taken by value because it is still read after the awaits, for the URL and for the
// error message.
boost::asio::awaitable<std::string> InstanceMetadataClient::get(std::string path) {
    if (!token_) co_await fetch_token();
    http::Request request;
    request.url = endpoint_ + path;
    request.headers.add("X-aws-ec2-metadata-token", token_->expose());
    request.timeout = timeout_;
    http::Response response = co_await client_.send(std::move(request));
    require_ok(response, path);
    co_return std::move(response.body);
}

}  // namespace vz::aws
