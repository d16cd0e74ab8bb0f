/*
 * Pins the signing code to known results. Fixed example credentials and a fixed instant go through
 * sign_v4, whose output otherwise depends on just the request and the scope, so whole signatures
 * can be compared as text. The early tests check the timestamp, the key and one request stage by
 * stage, which shows where a mismatch begins. The later ones cover many requests by signature
 * alone, a request with and without a session token, refused headers, the STS host name and the
 * redacted debug form.
 */
#include "aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "aws/endpoints.hpp"
#include "error/error.hpp"
#include "util/encoding.hpp"

namespace vz::aws {
namespace {

using namespace std::chrono_literals;

// The instant, credentials and scope of AWS's published signing examples.
TimePoint example_instant() { return std::chrono::sys_days{2015y / std::chrono::August / 30} + 12h + 36min; }

// Gives the same key pair on each call. A token is added when the caller passes one, which makes
// sign_v4 sign the "x-amz-security-token" header as well.
Credentials example_credentials(std::optional<std::string> token = std::nullopt) {
    Credentials credentials{"AKIDEXAMPLE", SecretString(std::string("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")),
                            std::nullopt};
    if (token) credentials.session_token = SecretString(std::move(*token));
    return credentials;
}

TEST(AwsSigV4, FormatsTheTimestampAndDate) {
    // The 999 milliseconds must be cut off, since rounding up would give second 01.
    EXPECT_EQ(amz_timestamp(example_instant() + 999ms), "20150830T123600Z");
    EXPECT_EQ(amz_date(example_instant()), "20150830");
    // Single-digit month, day, hour, minute and second show the zero padding: 5 January, 03:04:05,
    // becomes "20240105T030405Z".
    EXPECT_EQ(amz_timestamp(std::chrono::sys_days{2024y / std::chrono::January / 5} + 3h + 4min + 5s),
              "20240105T030405Z");
}

TEST(AwsSigV4, DerivesTheSigningKeyOfThePublishedExample) {
    // Checks the HMAC chain alone, with a date of its own, so a failure here points to signing_key
    // and not to the canonical form.
    const Digest key = signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
    EXPECT_EQ(hex_encode(key), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(AwsSigV4, SignsThePublishedIamListUsersExample) {
    // The query is given decoded and the header names in mixed case; the expected text below has
    // the names in lower case and the added date header in its sorted place.
    const SigningRequest request{
        "GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Host", "iam.amazonaws.com"}},
        ""};
    const SignedRequest signed_request = sign_v4(request, example_credentials(), {"us-east-1", "iam"}, example_instant());

    // Rebuilds the canonical request from the returned headers, because sign_v4 keeps just its
    // hash. The empty line after x-amz-date comes from the line feed that ends the header block,
    // and the last line is the hash of the body.
    EXPECT_EQ(canonical_request(request, signed_request.headers),
              "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
              "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
              "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
              "content-type;host;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(signed_request.canonical_request_hash, "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    // The last line of the string to sign is the canonical request hash checked just above; the
    // third is the scope, with the date part of the timestamp.
    EXPECT_EQ(signed_request.string_to_sign,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    // The same secret as in the key test, but with the date 20150830, which sign_v4 takes from the
    // instant for this request.
    EXPECT_EQ(hex_encode(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
              "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
    EXPECT_EQ(signed_request.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
    EXPECT_EQ(signed_request.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, "
              "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// Cases of AWS's Signature Version 4 test suite (service "service",
// us-east-1, host example.amazonaws.com) with their published signatures.
TEST(AwsSigV4, SignsThePublishedTestSuiteCases) {
    // Just the final signature is compared, since a change anywhere in the canonical request
    // changes it; SCOPED_TRACE tells which case failed.
    struct Case {
        std::string name;
        SigningRequest request;
        std::optional<std::string> session_token;
        std::string signature;
    };
    const std::string host = "example.amazonaws.com";
    const std::string sts_token =
        "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";
    // Paths, queries and header values are given decoded and untrimmed. "/example space/" is
    // signed as "/example%20space/", the three-byte path as "/%E1%88%B4", and the quoted value "a
    // b   c" as "a b c". Repeated My-Header1 fields stay in the given order,
    // "value4,value1,value3,value2". post-vanilla and post-header-key-case share one signature,
    // since Host and host become the same name.
    const std::vector<Case> cases = {
        {"get-vanilla", {"GET", "/", {}, {{"Host", host}}, ""}, {},
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla", {"POST", "/", {}, {{"Host", host}}, ""}, {},
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"get-vanilla-query-order-key-case", {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {{"Host", host}}, ""}, {},
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-empty-query-key", {"GET", "/", {{"Param1", "value1"}}, {{"Host", host}}, ""}, {},
         "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {"post-vanilla-query", {"POST", "/", {{"Param1", "value1"}}, {{"Host", host}}, ""}, {},
         "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
        {"get-vanilla-query-unreserved",
         {"GET", "/", {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}}, {{"Host", host}}, ""}, {},
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query", {"GET", "/", {{"\xe1\x88\xb4", "bar"}}, {{"Host", host}}, ""}, {},
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-space", {"GET", "/example space/", {}, {{"Host", host}}, ""}, {},
         "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
        {"get-utf8", {"GET", "/\xe1\x88\xb4", {}, {{"Host", host}}, ""}, {},
         "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-unreserved", {"GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {}, {{"Host", host}}, ""}, {},
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-header-key-duplicate",
         {"GET", "/", {}, {{"Host", host}, {"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}, ""}, {},
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        {"get-header-value-order",
         {"GET", "/", {}, {{"Host", host}, {"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}}, ""}, {},
         "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
        {"get-header-value-trim",
         {"GET", "/", {}, {{"Host", host}, {"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, ""}, {},
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"post-header-key-case", {"POST", "/", {}, {{"host", host}}, ""}, {},
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"post-header-key-sort", {"POST", "/", {}, {{"Host", host}, {"My-Header1", "value1"}}, ""}, {},
         "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
        {"post-header-value-case", {"POST", "/", {}, {{"Host", host}, {"My-Header1", "VALUE1"}}, ""}, {},
         "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
        {"post-x-www-form-urlencoded",
         {"POST", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", host}}, "Param1=value1"}, {},
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {"post-x-www-form-urlencoded-parameters",
         {"POST", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}, {"Host", host}}, "Param1=value1"}, {},
         "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
        {"post-sts-header-before", {"POST", "/", {}, {{"Host", host}}, ""}, sts_token,
         "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignedRequest signed_request =
            sign_v4(c.request, example_credentials(c.session_token), {"us-east-1", "service"}, example_instant());
        EXPECT_EQ(signed_request.signature, c.signature);
    }
}

// The STS GetCallerIdentity request the AWS login signs but never sends.
// Expected signatures computed independently (Python hashlib/hmac).
TEST(AwsSigV4, SignsTheGetCallerIdentityRequest) {
    // The signed header list is expected separately for each case, because a session token adds a
    // fifth name to the four that are signed without it.
    struct Case {
        std::optional<std::string> session_token;
        std::string signed_headers;
        std::string signature;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "content-type;host;x-amz-date;x-amz-orlimar-nonce",
         "38a2a972a52c876a598d12dad5c8cda48ff6517882d255a5ce989d56175b2f70"},
        {"FwoGZXIvYXdzEXAMPLETOKEN", "content-type;host;x-amz-date;x-amz-orlimar-nonce;x-amz-security-token",
         "a003c440195be2457ccac08eea95a88117c30dee0c39d9bf9a69b1a3b51d04fa"},
    };
    // The host is built for eu-west-1, the region that the scope below uses too. The header names
    // are already in lower case, and the added x-amz-date sorts between host and the nonce header.
    const SigningRequest request{"POST",
                                 "/",
                                 {},
                                 {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                                  {"host", sts_regional_host("eu-west-1")},
                                  {"x-amz-orlimar-nonce", "tw1_01890a5d-ac96-774b-bcce-b302099a8057"}},
                                 "Action=GetCallerIdentity&Version=2011-06-15"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signed_headers);
        const SignedRequest signed_request =
            sign_v4(request, example_credentials(c.session_token), {"eu-west-1", "sts"}, example_instant());
        EXPECT_EQ(signed_request.signed_headers, c.signed_headers);
        EXPECT_EQ(signed_request.timestamp, "20150830T123600Z");
        EXPECT_EQ(signed_request.credential_scope, "20150830/eu-west-1/sts/aws4_request");
        EXPECT_EQ(signed_request.signature, c.signature);
        EXPECT_EQ(signed_request.authorization,
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/sts/aws4_request, SignedHeaders=" +
                      c.signed_headers + ", Signature=" + c.signature);
        if (c.session_token) {
            // The token header is last because "x-amz-security-token" sorts after
            // "x-amz-orlimar-nonce". Its value must be the real token here, since these are the
            // headers to send.
            EXPECT_EQ(signed_request.headers.back(), (std::pair<std::string, std::string>("x-amz-security-token", *c.session_token)));
            // The debug form must hide the token, yet still show through the marker that the
            // header is there.
            EXPECT_EQ(signed_request.debug().find(*c.session_token), std::string::npos) << signed_request.debug();
            EXPECT_NE(signed_request.debug().find("[REDACTED]"), std::string::npos);
        }
    }
}

TEST(AwsSigV4, RefusesHeadersThatSigningAddsItself) {
    // One name is in mixed case and one in lower case, which covers the lower-casing before the
    // comparison. The token header is refused even though these credentials carry no token.
    for (const char* name : {"X-Amz-Date", "x-amz-security-token"}) {
        const SigningRequest request{"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {name, "x"}}, ""};
        EXPECT_THROW(sign_v4(request, example_credentials(), {"us-east-1", "service"}, example_instant()), Error) << name;
    }
}

TEST(AwsSigV4, StsHostFollowsTheRegionAndRefusesOddNames) {
    EXPECT_EQ(sts_regional_host("us-east-1"), "sts.us-east-1.amazonaws.com");
    // The China region takes the domain suffix "amazonaws.com.cn".
    EXPECT_EQ(sts_regional_host("cn-north-1"), "sts.cn-north-1.amazonaws.com.cn");
    // The empty name, the slash, the "#" and the capital letters have to be refused, because the
    // region becomes part of a host name.
    for (const char* region : {"", "evil.com/x", "us-east-1#", "US-EAST-1"}) EXPECT_THROW(sts_regional_host(region), Error) << region;
}

TEST(AwsCredentials, DebugFormRedactsSecrets) {
    const Credentials credentials = example_credentials("the-session-token");
    const std::string rendered = credentials.debug();
    // The Some(...) around the marker still tells that a token is present, while the access key ID
    // is shown in full.
    EXPECT_EQ(rendered,
              "Credentials { access_key_id: \"AKIDEXAMPLE\", secret_access_key: [REDACTED], session_token: Some([REDACTED]) }");
}

}  // namespace
}  // namespace vz::aws
