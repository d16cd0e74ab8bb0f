#pragma once
// AWS Signature Version 4 for requests signed in headers. Signing is a pure
// function of the request, the credentials, the scope and the instant, so the
// same inputs always give the same signature.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.hpp"
#include "util/digest.hpp"
#include "util/time.hpp"

namespace vz::aws {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view signing_algorithm = "AWS4-HMAC-SHA256";

// The request to sign. It must not set "x-amz-date" or "x-amz-security-token":
// signing adds both.
struct SigningRequest {
    std::string method;
    // The decoded absolute path; each segment is percent-encoded once in the
    // canonical form.
    std::string path = "/";
    // Decoded query parameters, in any order.
    Fields query;
    // Header fields as they will be sent, names in any case; fields of the
    // same name are joined by "," in the order given.
    Fields headers;
    std::string body;
};

struct SigningScope {
    std::string region;
    std::string service;
};

struct SignedRequest {
    // Every signed header with its lower-case name and canonical value, sorted
    // by name: the request's own, "x-amz-date" and, when the credentials carry
    // a session token, "x-amz-security-token". Send these.
    Fields headers;
    std::string timestamp;         // the "x-amz-date" value, 20150830T123600Z
    std::string credential_scope;  // 20150830/us-east-1/iam/aws4_request
    std::string signed_headers;    // content-type;host;x-amz-date
    std::string canonical_request_hash;
    std::string string_to_sign;
    std::string signature;         // lower-case hexadecimal
    std::string authorization;     // the "Authorization" header value

    // Renders the session token redacted.
    std::string debug() const;
};

// Basic ISO 8601 in UTC with seconds: "20150830T123600Z".
std::string amz_timestamp(TimePoint instant);
// The date part of it: "20150830".
std::string amz_date(TimePoint instant);

// AWS's URI encoding: every byte except A-Z a-z 0-9 - _ . ~ as %XX (upper
// case); "/" is kept only when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// The signing key: HMAC chain over "AWS4" + secret, date, region, service and
// "aws4_request".
Digest signing_key(std::string_view secret_access_key, std::string_view date,
                   std::string_view region, std::string_view service);

// The canonical request of `request` whose signed headers are `headers`
// (lower-case, sorted, canonical values as in SignedRequest::headers).
std::string canonical_request(const SigningRequest& request, const Fields& headers);

// Signs `request`. Throws vz::Error when the request sets a header that
// signing adds itself.
SignedRequest sign_v4(const SigningRequest& request, const Credentials& credentials,
                      const SigningScope& scope, TimePoint instant);

}  // namespace vz::aws
