/*
 * Trades the token in a file for role credentials. The token is read first, then the endpoint is
 * settled, then the form is posted. A 200 reply goes to the credential reader; another status
 * becomes an Error, with the STS summary when the body yields one. The credential reader empties
 * the text it is given, so a reply can be read once.
 */
#include "aws/web_identity.hpp"

#include <chrono>

#include <fmt/format.h>

#include "aws/endpoints.hpp"
#include "aws/log.hpp"
#include "aws/region.hpp"
#include "aws/sigv4.hpp"
#include "aws/xml.hpp"
#include "error/error.hpp"
#include "http_client/errors.hpp"
#include "util/debug.hpp"
#include "util/regular_file.hpp"
#include "util/secret.hpp"

namespace vz::aws {
namespace {

// An identity token is a few kilobytes.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

SecretString read_token_file(const std::filesystem::path& path) {
    std::string text;
    try {
        // A mounted token path is often a symlink, as with Kubernetes projected volumes, so
        // refusing links would reject it.
        read_regular_file(path, kTokenFileLimit, Links::follow, text);
    } catch (const Error& e) {
        throw Error(fmt::format("cannot read the web identity token file {}: {}", debug(path), e.display()));
    }
    SecretString token(std::move(text));
    if (token.expose().empty()) throw Error(fmt::format("the web identity token file {} is empty", debug(path)));
    return token;
}

std::string form_body(const WebIdentity& identity, const SecretString& token) {
    // The values are encoded because a raw "&", "=" or "+" would change how the form is split or
    // decoded.
    return fmt::format("Action=AssumeRoleWithWebIdentity&RoleArn={}&RoleSessionName={}&Version=2011-06-15&WebIdentityToken={}",
                       uri_encode(identity.role_arn, false), uri_encode(identity.session_name, false),
                       uri_encode(token.expose(), false));
}

boost::asio::awaitable<std::string> sts_url(ChainContext context) {
    // A configured endpoint is used as it stands, and the region lookup is then skipped.
    if (context.options.sts_endpoint) co_return *context.options.sts_endpoint;
    const auto region = co_await default_region(context.environment, context.options);
    co_return fmt::format("https://{}/", sts_regional_host(region.value_or("us-east-1")));
}

}  // namespace

std::string default_session_name() {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // With a 13-digit count the name has 27 characters, under the 64 that STS allows.
    return fmt::format("veltrane-zivi-{}", millis.count());
}

boost::asio::awaitable<Credentials> assume_role_with_web_identity(ChainContext context,
                                                                  WebIdentity identity) {
    // The file is read on each call, so a token replaced on disk is picked up. The arguments are
    // taken by value because the coroutine frame must own them across the awaits.
    const SecretString token = read_token_file(identity.token_file);
    http::Request request;
    request.method = "POST";
    request.url = co_await sts_url(context);
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_body(identity, token);
    request.timeout = context.options.sts_timeout;
    kLog.debug("Assuming AWS role {} with a web identity token of {} bytes", identity.role_arn,
               token.expose().size());
    http::Response response = co_await context.client.send(std::move(request));
    if (response.status != 200) {
        const auto summary = sts_error_summary(response.body);
        throw Error(fmt::format("STS AssumeRoleWithWebIdentity answered {}{}", http::status_line(response.status),
                                summary ? ": " + *summary : std::string()));
    }
    co_return with_context("invalid STS AssumeRoleWithWebIdentity reply",
                           [&] { return read_assume_role_response(response.body); });
}

Credentials read_assume_role_response(std::string& xml) {
    std::optional<XmlElement> root;
    try {
        root = parse_xml(xml);
    } catch (...) {
        // A reply that fails to parse can still hold keys, so it is wiped on this path too.
        wipe_buffer(xml);
        throw;
    }
    // The tree holds its own copies of the strings, so the text can go before the fields are read.
    wipe_buffer(xml);
    // Covers return and throw alike. The result is built before the destructor runs, so both
    // secrets have been moved out by the time the tree is wiped.
    struct WipeTree {
        XmlElement& root;
        ~WipeTree() { wipe(root); }
        static void wipe(XmlElement& element) {
            wipe_buffer(element.text);
            for (auto& child : element.children) wipe(child);
        }
    } wipe_tree{*root};
    if (root->name != "AssumeRoleWithWebIdentityResponse")
        throw Error(fmt::format("unexpected document <{}>", root->name));
    XmlElement& credentials = root->only_child("AssumeRoleWithWebIdentityResult").only_child("Credentials");
    const std::string& access_key_id = credentials.only_child("AccessKeyId").text;
    std::string& secret = credentials.only_child("SecretAccessKey").text;
    std::string& session_token = credentials.only_child("SessionToken").text;
    // only_child proves that an element exists, not that it has text: a self-closed
    // SecretAccessKey gets this far.
    if (access_key_id.empty() || secret.empty() || session_token.empty())
        throw Error("empty credentials in the reply");
    return Credentials{access_key_id, SecretString(std::move(secret)), SecretString(std::move(session_token))};
}

std::optional<std::string> sts_error_summary(std::string_view xml) {
    try {
        XmlElement root = parse_xml(xml);
        if (root.name != "ErrorResponse") return std::nullopt;
        XmlElement& error = root.only_child("Error");
        return fmt::format("{}: {}", error.only_child("Code").text, error.only_child("Message").text);
    } catch (const Error&) {
        // A body that is not a usable ErrorResponse must not hide the HTTP status, so the caller
        // gets no summary instead of an exception.
        return std::nullopt;
    }
}

}  // namespace vz::aws
