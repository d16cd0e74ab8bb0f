#pragma once
// STS AssumeRoleWithWebIdentity: exchanges a web identity token (read from a
// file) for temporary role credentials. The call is not signed.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "aws/credentials.hpp"
#include "aws/providers.hpp"

namespace vz::aws {

struct WebIdentity {
    std::string role_arn;
    std::filesystem::path token_file;
    std::string session_name;
};

// "veltrane-zivi-<milliseconds since the epoch>", for when none is configured.
std::string default_session_name();

// Posts the exchange to the STS endpoint (ProviderOptions::sts_endpoint, else
// the regional endpoint of the default region, else of us-east-1). Throws
// vz::Error naming the STS error code and message of a refusal.
boost::asio::awaitable<Credentials> assume_role_with_web_identity(ChainContext context,
                                                                  WebIdentity identity);

// The credentials of an AssumeRoleWithWebIdentityResponse document; the text
// is wiped. Throws vz::Error for anything else.
Credentials read_assume_role_response(std::string& xml);

// "AccessDenied: Not authorized" from an STS ErrorResponse document; none when
// the text is not one.
std::optional<std::string> sts_error_summary(std::string_view xml);

}  // namespace vz::aws
