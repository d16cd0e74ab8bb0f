// The sources that read the environment and the shared files: static keys,
// and role assumption with a web identity token.

#include <fmt/format.h>

#include "aws/credentials_chain.hpp"
#include "aws/profile_file.hpp"
#include "aws/providers.hpp"
#include "aws/web_identity.hpp"
#include "error/error.hpp"
#include "util/debug.hpp"

namespace vz::aws {
namespace {

// An empty value counts as unset, so a line such as `role_arn =` does not select the role branch
// in profile_credentials. The returned view points into the profile's own string, so the profile
// has to stay alive and unchanged while the view is used.
std::optional<std::string_view> setting(const Profile& profile, std::string_view key) {
    const auto found = profile.find(key);
    if (found == profile.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

Credentials static_credentials(std::string access_key_id, std::string secret,
                               std::optional<std::string> session_token) {
    Credentials credentials{std::move(access_key_id), SecretString(std::move(secret)), std::nullopt};
    // Without a token the field stays empty, which makes sign_v4 leave out the
    // "x-amz-security-token" header.
    if (session_token) credentials.session_token = SecretString(std::move(*session_token));
    return credentials;
}

[[noreturn]] void refuse(std::string_view profile, std::string_view key, std::string_view why) {
    throw UnsupportedSetting(
        fmt::format("AWS profile {} sets {}, which is not supported: {}", debug_quoted(profile), key, why));
}

// The settings we cannot honour, checked only when the profile has no keys
// or role of its own to use.
void refuse_unsupported(std::string_view name, const Profile& profile) {
    // Throws on the first setting found, in the order tested, so a profile with several of them
    // reports just one.
    if (setting(profile, "credential_process"))
        refuse(name, "credential_process", "credentials that come from running a program are not used");
    for (const char* key : {"sso_session", "sso_start_url", "sso_account_id", "sso_role_name"})
        if (setting(profile, key)) refuse(name, key, "AWS IAM Identity Center (SSO) sign-in is not available");
}

}  // namespace

Lookup environment_credentials(const Environment& environment) {
    auto access_key_id = environment.get("AWS_ACCESS_KEY_ID");
    auto secret = environment.get("AWS_SECRET_ACCESS_KEY");
    // A half-set pair is skipped with the missing variable named. The ID is tested first, so when
    // both are missing the reason names AWS_ACCESS_KEY_ID.
    if (!access_key_id) return Lookup::skip("AWS_ACCESS_KEY_ID is not set");
    if (!secret) return Lookup::skip("AWS_SECRET_ACCESS_KEY is not set");
    return Lookup::found(static_credentials(std::move(*access_key_id), std::move(*secret),
                                            environment.get("AWS_SESSION_TOKEN")));
}

boost::asio::awaitable<Lookup> profile_credentials(ChainContext context) {
    const std::string name = selected_profile_name(context.environment);
    const auto profile = load_profile(context.environment, name);
    if (!profile) co_return Lookup::skip(fmt::format("no profile {} in the shared files", debug_quoted(name)));

    // The role branch comes first and either returns or throws, so a profile with both role_arn
    // and static keys uses the role and its keys are not looked at. `profile` lives in the
    // coroutine frame, which keeps the views from setting() valid across the co_await below.
    if (const auto role_arn = setting(*profile, "role_arn")) {
        for (const char* key : {"source_profile", "credential_source"})
            if (setting(*profile, key)) refuse(name, key, "role chaining from another source is not available");
        const auto token_file = setting(*profile, "web_identity_token_file");
        if (!token_file)
            throw Error(fmt::format("AWS profile {} sets role_arn without web_identity_token_file", debug_quoted(name)));
        const auto path = context.environment.expand_home(*token_file);
        if (!path) throw Error("web_identity_token_file starts with \"~\" but HOME is not set");
        const auto session_name = setting(*profile, "role_session_name");
        // The views are copied into strings that identity owns; without a usable
        // role_session_name, default_session_name() supplies one.
        const WebIdentity identity{std::string(*role_arn), *path,
                                   session_name ? std::string(*session_name) : default_session_name()};
        Credentials credentials = co_await assume_role_with_web_identity(context, identity);
        co_return Lookup::found(std::move(credentials));
    }

    const auto access_key_id = setting(*profile, "aws_access_key_id");
    const auto secret = setting(*profile, "aws_secret_access_key");
    // Complete keys win over the unsupported settings: a profile with both keys and
    // credential_process returns here, before refuse_unsupported can throw.
    if (access_key_id && secret) {
        const auto token = setting(*profile, "aws_session_token");
        co_return Lookup::found(static_credentials(std::string(*access_key_id), std::string(*secret),
                                                   token ? std::optional<std::string>(*token) : std::nullopt));
    }
    // Runs before the half-pair check, so a profile with aws_access_key_id and sso_session but no
    // secret is refused for sso_session.
    refuse_unsupported(name, *profile);
    if (access_key_id || secret)
        throw Error(fmt::format("AWS profile {} sets only one of aws_access_key_id and aws_secret_access_key",
                                debug_quoted(name)));
    // Reached by, for instance, a profile that sets just a region: having no credentials is a
    // skip, while half a key pair is an error.
    co_return Lookup::skip(fmt::format("profile {} holds no credentials", debug_quoted(name)));
}

boost::asio::awaitable<Lookup> web_identity_credentials(ChainContext context) {
    // The token file variable decides whether this source applies. Once it is set, a missing
    // AWS_ROLE_ARN is an error and no longer a skip.
    const auto token_file = context.environment.get("AWS_WEB_IDENTITY_TOKEN_FILE");
    if (!token_file) co_return Lookup::skip("AWS_WEB_IDENTITY_TOKEN_FILE is not set");
    const auto role_arn = context.environment.get("AWS_ROLE_ARN");
    if (!role_arn) throw Error("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
    const WebIdentity identity{*role_arn, *token_file,
                               context.environment.get("AWS_ROLE_SESSION_NAME").value_or(default_session_name())};
    Credentials credentials = co_await assume_role_with_web_identity(context, identity);
    co_return Lookup::found(std::move(credentials));
}

}  // namespace vz::aws
