// The sources that ask a local endpoint: the container credentials endpoint
// and the EC2 instance metadata service.


#include <fmt/format.h>

#include "aws/container_endpoint.hpp"
#include "aws/credentials_document.hpp"
#include "aws/instance_metadata.hpp"
#include "aws/providers.hpp"
#include "error/error.hpp"
#include "http_client/errors.hpp"
#include "util/debug.hpp"
#include "util/regular_file.hpp"
#include "util/url.hpp"

namespace vz::aws {
namespace {

// Builds the URL to ask; the relative variable wins when both are set. The full variable is
// dereferenced without a test, so a caller must first make sure that one of the two is set, as
// container_credentials does.
std::string container_url(const ChainContext& context) {
    if (const auto relative = context.environment.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        if (!relative->starts_with('/'))
            throw Error("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not start with \"/\"");
        std::string base = context.options.container_endpoint;
        while (base.ends_with('/')) base.pop_back();
        return base + *relative;
    }
    const auto full = context.environment.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    const Url url = with_context("invalid AWS_CONTAINER_CREDENTIALS_FULL_URI", [&] { return Url::parse(*full); });
    const auto host = url.host_str();
    // Only the full form needs the host check, as the relative form takes its host from the
    // options. A URL without a host is refused too.
    if ((url.scheme() != "http" && url.scheme() != "https") || !host || !is_allowed_container_host(*host))
        throw Error(fmt::format(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI must be an http or https URL of a loopback address "
            "or of the ECS or EKS container credentials host, not {}",
            debug_quoted(url.as_str())));
    // The text of the parsed URL is returned, not the variable's, so the request goes to the URL
    // that was checked.
    return url.as_str();
}

// An authorization token is a few kilobytes.
constexpr std::size_t kAuthorizationTokenLimit = 64 * 1024;

// The token file takes precedence over the variable, and a file that cannot be read throws instead
// of falling back to it.
std::optional<std::string> authorization_token(const Environment& environment) {
    if (const auto file = environment.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        std::string token;
        try {
            token = read_regular_file(*file, kAuthorizationTokenLimit, Links::follow);
        } catch (const Error&) {
            throw Error(fmt::format("cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE {}", debug_quoted(*file)));
        }
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        // Line ends at the end of the file are gone by now, as a header value cannot hold them:
        // "abc\r\n" is returned as "abc".
        return token;
    }
    return environment.get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
}

}  // namespace

// Applies as soon as one of the two URI variables has a value. From then on a bad setting, a
// status other than 200 or an invalid document throws, which ends the chain instead of passing on
// to instance metadata.
boost::asio::awaitable<Lookup> container_credentials(ChainContext context) {
    if (!context.environment.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") &&
        !context.environment.get("AWS_CONTAINER_CREDENTIALS_FULL_URI"))
        co_return Lookup::skip("neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor _FULL_URI is set");
    http::Request request;
    request.url = container_url(context);
    if (auto token = authorization_token(context.environment)) {
        request.headers.add("Authorization", std::move(*token));
        wipe_buffer(*token);
    }
    request.timeout = context.options.container_timeout;
    http::Response response = co_await context.client.send(std::move(request));
    if (response.status != 200)
        throw Error(fmt::format("the container credentials endpoint answered {}", http::status_line(response.status)));
    co_return Lookup::found(read_credentials_document(response.body));
}

// Makes two lookups: the first lists the role names, the second fetches the document of the first
// name. A vz::Error in the first counts as a skip, while one in the second is thrown, because a
// role is then known to exist.
boost::asio::awaitable<Lookup> instance_metadata_credentials(ChainContext context) {
    auto endpoint = instance_metadata_endpoint(context.environment, context.options);
    if (!endpoint) co_return Lookup::skip("AWS_EC2_METADATA_DISABLED is true");
    InstanceMetadataClient metadata(context.client, std::move(*endpoint), context.options);
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    std::string roles;
    std::optional<Error> unreachable;
    try {
        roles = co_await metadata.get(base);
    } catch (const Error& e) {
        unreachable = e;
    }
    // Outside EC2 there is normally no such service, so failing to get the list only adds a reason
    // to the chain's final error.
    if (unreachable) co_return Lookup::skip(fmt::format("no role from instance metadata ({})", unreachable->alternate()));
    // "app\nother" gives "app"; without a newline, find returns npos and substr keeps the whole
    // text.
    const std::string role = roles.substr(0, roles.find('\n'));
    if (role.empty()) co_return Lookup::skip("instance metadata lists no role");
    // The role becomes the last path segment. A separator, query or fragment mark, percent escape
    // or dot segment could turn the request to another path.
    if (role.find_first_of("/?#%") != std::string::npos || role == "." || role == "..")
        throw Error(fmt::format("instance metadata names an unusable role {}", debug_quoted(role)));
    const std::string path = base + role;
    // Using the same client object lets this request reuse the session token fetched for the role
    // list.
    std::string document = co_await metadata.get(path);
    co_return Lookup::found(read_credentials_document(document));
}

}  // namespace vz::aws
