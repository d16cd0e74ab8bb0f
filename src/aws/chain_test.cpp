// The region and credentials chains against loopback fakes of the instance
// metadata service, the container endpoint and STS. Every environment here
// disables instance metadata unless the test points it at a fake.

#include "aws/credentials_chain.hpp"
#include "aws/region.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "aws/container_endpoint.hpp"
#include "error/error.hpp"
#include "http_client/test_server.hpp"
#include "http_client/test_support.hpp"
#include "util/scratch_dir.hpp"

namespace vz::aws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::run_coroutine;
using http::testing::Seen;
using Server = http::testing::TestServer<asio::ip::tcp>;
using Variables = std::map<std::string, std::string, std::less<>>;

// ASSERT_* returns, which a coroutine cannot; this co_returns instead.
#define CO_ASSERT(condition)                                  \
    if (!(condition)) {                                       \
        ADD_FAILURE() << "expected: " #condition;             \
        co_return;                                            \
    }

// The fake binds port 0, so the port is only known from the running server. The result has no
// trailing slash; some tests append one to cover both forms of a configured endpoint.
std::string base_url(const Server& server) { return fmt::format("http://127.0.0.1:{}", server.endpoint().port()); }

// Only status and body are set, so every other field of the reply keeps its default.
Reply answer(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// A fake instance metadata service: v2 session tokens only.
Reply instance_metadata(const Seen& seen) {
    // The token request must be a PUT asking for a lifetime of exactly 21600 seconds. A missing or
    // different header gets 400 and no token, which fails the later steps too.
    if (seen.method == "PUT" && seen.target == "/latest/api/token")
        return seen.headers.get("X-aws-ec2-metadata-token-ttl-seconds") == "21600" ? answer(200, "imds-token")
                                                                                   : answer(400, "");
    // Checked before any target is looked at, so a client that skips the PUT, or forgets to send
    // the token on a later GET, gets 401 even for a path that exists.
    if (seen.headers.get("X-aws-ec2-metadata-token") != "imds-token") return answer(401, "");
    if (seen.target == "/latest/meta-data/placement/region") return answer(200, "ap-southeast-2");
    // The newline after the role name is deliberate: the client has to strip it before appending
    // the name to the path, or the next request misses the exact comparison below and gets 404.
    if (seen.target == "/latest/meta-data/iam/security-credentials/") return answer(200, "instance-role\n");
    // Two different tokens are in play: "imds-token" authorises requests to this service, while
    // "imds-session" belongs to the credentials and is what the caller must end up with.
    if (seen.target == "/latest/meta-data/iam/security-credentials/instance-role")
        return answer(200, R"({"Code":"Success","LastUpdated":"2024-01-01T00:00:00Z","Type":"AWS-HMAC",)"
                           R"("AccessKeyId":"ASIAIMDS","SecretAccessKey":"imds-secret","Token":"imds-session",)"
                           R"("Expiration":"2024-01-01T06:00:00Z"})");
    return answer(404, "");
}

// SessionToken comes first and AccessKeyId last, and the root carries a default namespace, so the
// values have to be found by element name and not by position.
constexpr std::string_view sts_reply = R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
<AssumeRoleWithWebIdentityResult><Credentials><SessionToken>sts-session</SessionToken>
<SecretAccessKey>sts-secret</SecretAccessKey><Expiration>2024-01-01T01:00:00Z</Expiration>
<AccessKeyId>ASIASTS</AccessKeyId></Credentials></AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>)";

// GoogleTest builds a fresh fixture for each test, so files written by one test are not seen by
// another. Within a test the files stay until they are overwritten.
class AwsChain : public ::testing::Test {
protected:
    // An ofstream does not create missing directories and write() does not check for failure, so
    // without this step a write to ".aws/config" would be lost silently.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / ".aws");
    }

    // HOME in the test directory, instance metadata off unless overridden.
    Environment environment(Variables extra = {}) const {
        // Defaults go in first and are then assigned over, so a test can replace them: passing
        // AWS_EC2_METADATA_DISABLED as "false" replaces "true", where an insert would have kept
        // the default.
        Variables variables = {{"HOME", dir_.string()}, {"AWS_EC2_METADATA_DISABLED", "true"}};
        for (auto& [name, value] : extra) variables[name] = value;
        return Environment(std::move(variables));
    }
    // Opening truncates, so a second write replaces the file, which the tests that loop over
    // settings rely on. The temporary stream closes at the end of the statement, so the text is on
    // disk before the chain reads it.
    void write(const std::string& relative, std::string_view text) const {
        std::ofstream(dir_ / relative) << text;
    }
    // Builds the name only and does not create anything, so it also serves to name a file that is
    // absent.
    std::filesystem::path path(const std::string& relative) const { return dir_ / relative; }

    // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
    // read from this one.
    vz::test::ScratchDir scratch_{"vz-aws"};
    const std::filesystem::path dir_ = scratch_.path();
};

// Runs `chain` with a fake server answering `handler`; hands the outcome and
// what the server saw to `check`.
template <class Body>
void with_server(std::function<Reply(const Seen&)> handler, Body body) {
    // The server is made inside the coroutine because it needs the executor of the context that
    // runs it, and it lives in the coroutine frame until body has finished. The handler and body
    // are captured by reference, so this depends on run_coroutine not returning before the
    // coroutine is done.
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        Server server(context.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, handler);
        co_await body(server);
    });
}

// Turns a failed lookup into a value the test can inspect. Both arguments are references used
// across suspension, so they must outlive the await.
asio::awaitable<std::optional<Error>> credentials_failure(const Environment& environment,
                                                          const ProviderOptions& options) {
    auto operation = default_credentials(environment, options);
    co_return co_await http::testing::failure_of(std::move(operation));
}

asio::awaitable<std::optional<Error>> credentials_failure(const Environment& environment) {
    // The options live in this coroutine's frame and the other overload is awaited here. Returning
    // its awaitable directly would leave it holding a reference to a destroyed local.
    const ProviderOptions options;
    co_return co_await credentials_failure(environment, options);
}

TEST_F(AwsChain, RegionComesFromTheFirstSourceThatHasOne) {
    // In the config file the default section is plain [default], while a named profile is written
    // [profile work].
    write(".aws/config", "[default]\nregion = eu-central-1\n[profile work]\nregion = sa-east-1\n");
    struct Case {
        Variables variables;
        std::optional<std::string> region;
    };
    // An empty AWS_REGION counts as unset, so the second case moves on to AWS_DEFAULT_REGION. A
    // named profile that does not exist gives no region and does not fall back to [default], and a
    // config file that does not exist is no error either.
    const std::vector<Case> cases = {
        {{{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, "us-west-2"},
        {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, "eu-west-1"},
        {{}, "eu-central-1"},
        {{{"AWS_PROFILE", "work"}}, "sa-east-1"},
        {{{"AWS_PROFILE", "missing"}}, std::nullopt},
        {{{"AWS_CONFIG_FILE", path("nowhere").string()}}, std::nullopt},
    };
    with_server(instance_metadata, [&](Server& server) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            const Environment env = environment(c.variables);
            EXPECT_EQ(co_await default_region(env), c.region);
        }
        // Instance metadata answers last, only when enabled.
        const Environment enabled = environment({{"AWS_PROFILE", "missing"},
                                                 {"AWS_EC2_METADATA_DISABLED", "false"},
                                                 {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_url(server)}});
        EXPECT_EQ(co_await default_region(enabled), "ap-southeast-2");
        // One lookup costs two requests: the PUT for the session token and the GET for the region.
        EXPECT_EQ(server.seen().size(), 2u);
    });
}

TEST_F(AwsChain, UnreachableInstanceMetadataGivesNoRegionWithinItsTimeout) {
    // The fake is told to hang, so the client's own timeout has to end the wait. The outcome must
    // be an empty region, not an error.
    with_server([](const Seen&) { Reply r; r.kind = Reply::Kind::Hang; return r; },
                [&](Server& server) -> asio::awaitable<void> {
                    const Environment env = environment({{"AWS_EC2_METADATA_DISABLED", "false"},
                                                         {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_url(server)}});
                    ProviderOptions options;
                    options.instance_metadata_timeout = 200ms;
                    const auto start = std::chrono::steady_clock::now();
                    EXPECT_EQ(co_await default_region(env, options), std::nullopt);
                    // Ten times the 200ms timeout, which leaves room for a slow machine while
                    // still catching a timeout that is ignored.
                    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
                });
}

TEST_F(AwsChain, EnvironmentKeysComeFirst) {
    // The file holds a complete but different key pair, so the values checked below show which
    // source answered.
    write(".aws/credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n");
    run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
        const Environment env = environment({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                             {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                                             {"AWS_SESSION_TOKEN", "env-session"}});
        const Credentials credentials = co_await default_credentials(env);
        EXPECT_EQ(credentials.access_key_id, "AKIDENV");
        EXPECT_EQ(credentials.secret_access_key.expose(), "env-secret");
        EXPECT_EQ(credentials.session_token->expose(), "env-session");
    });
}

TEST_F(AwsChain, ProfileKeysFromTheCredentialsFileWinOverTheConfigFile) {
    write(".aws/config", "[profile work]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = config-secret\n"
                         "aws_session_token = config-session\n");
    write(".aws/credentials", "[work]\naws_access_key_id = AKIDCREDS\naws_secret_access_key = creds-secret\n");
    run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
        // An access key ID without its secret does not count as environment credentials and is not
        // an error here; the chain goes on to the profile.
        const Environment env = environment({{"AWS_PROFILE", "work"}, {"AWS_ACCESS_KEY_ID", "only-half"}});
        const Credentials credentials = co_await default_credentials(env);
        EXPECT_EQ(credentials.access_key_id, "AKIDCREDS");
        EXPECT_EQ(credentials.secret_access_key.expose(), "creds-secret");
        // The two files are merged setting by setting. The credentials file has no session token
        // for this profile, so the one from the config file is kept, although both keys come from
        // the credentials file.
        EXPECT_EQ(credentials.session_token->expose(), "config-session");
    });
}

TEST_F(AwsChain, RefusesProfileSettingsItCannotHonour) {
    // Each entry pairs profile settings with text the failure must contain. A role_arn with
    // source_profile or credential_source must be reported by that setting's name; the complaint
    // about a missing web_identity_token_file is for a role_arn standing alone.
    const std::pair<const char*, const char*> cases[] = {
        {"credential_process = /bin/echo x", "credential_process"},
        {"sso_session = corp", "sso_session"},
        {"sso_start_url = https://x.awsapps.com/start", "sso_start_url"},
        {"role_arn = arn:aws:iam::1:role/r\nsource_profile = base", "source_profile"},
        {"role_arn = arn:aws:iam::1:role/r\ncredential_source = Ec2InstanceMetadata", "credential_source"},
        {"role_arn = arn:aws:iam::1:role/r", "role_arn without web_identity_token_file"},
        {"aws_access_key_id = AKID", "only one of aws_access_key_id"},
    };
    for (const auto& [settings, named] : cases) {
        // Replaces the config of the previous round, so each case is judged alone.
        write(".aws/config", fmt::format("[default]\n{}\n", settings));
        run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
            const Environment env = environment();
            const auto failure = co_await credentials_failure(env);
            CO_ASSERT(failure);
            EXPECT_NE(failure->alternate().find(named), std::string::npos) << failure->alternate();
            EXPECT_NE(failure->alternate().find("shared profile"), std::string::npos) << failure->alternate();
        });
    }
}

TEST_F(AwsChain, ASettingRefusedIsToldApartFromAProfileThatIsWrong) {
    // The flag says whether the failure must carry an UnsupportedSetting. Half a key pair is a
    // mistake in the profile and not a setting the chain declines, so it fails without one.
    const std::pair<const char*, bool> cases[] = {
        {"credential_process = /bin/echo x", true},
        {"sso_session = corp", true},
        {"role_arn = arn:aws:iam::1:role/r\nsource_profile = base", true},
        {"aws_access_key_id = AKID", false},
    };
    for (const auto& [settings, refused] : cases) {
        write(".aws/config", fmt::format("[default]\n{}\n", settings));
        run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
            // The temporary environment lives until the end of the full expression, and so through
            // the await, which makes passing it by reference valid here.
            const auto failure = co_await credentials_failure(environment());
            CO_ASSERT(failure);
            // Comparing with the flag checks both directions: the type must be present for a
            // refused setting and absent for a faulty profile.
            EXPECT_EQ(failure->find<UnsupportedSetting>() != nullptr, refused) << failure->alternate();
        });
    }
}

TEST_F(AwsChain, WebIdentityTokenIsExchangedWithSts) {
    // The characters +, / and = all need percent-encoding in a form body, which the exact
    // comparison below depends on.
    write("token", "the-web-identity-token+/=");
    // There is only a ci profile and no [default], so the run configured through variables finds
    // nothing in the shared files and has to use its web identity variables.
    write(".aws/config", fmt::format("[profile ci]\nrole_arn = arn:aws:iam::123:role/ci\nweb_identity_token_file = {}\n"
                                     "role_session_name = from-profile\n",
                                     path("token").string()));
    // Only a POST to exactly "/" succeeds. The endpoint is given with a trailing slash, so a
    // client that added another would ask for "//" and get 404.
    const auto sts = [](const Seen& seen) {
        return seen.method == "POST" && seen.target == "/" ? answer(200, std::string(sts_reply)) : answer(404, "");
    };
    with_server(sts, [&](Server& server) -> asio::awaitable<void> {
        ProviderOptions options;
        options.sts_endpoint = base_url(server) + "/";
        const Environment from_env = environment({{"AWS_WEB_IDENTITY_TOKEN_FILE", path("token").string()},
                                                  {"AWS_ROLE_ARN", "arn:aws:iam::123:role/env"},
                                                  {"AWS_ROLE_SESSION_NAME", "my session"}});
        const Environment from_profile = environment({{"AWS_PROFILE", "ci"}});
        // The order matters: the requests are later checked by index, with the environment's at 0
        // and the profile's at 1.
        for (const Environment* env : {&from_env, &from_profile}) {
            const Credentials credentials = co_await default_credentials(*env, options);
            EXPECT_EQ(credentials.access_key_id, "ASIASTS");
            EXPECT_EQ(credentials.secret_access_key.expose(), "sts-secret");
            EXPECT_EQ(credentials.session_token->expose(), "sts-session");
        }
        // Guards the indexing below, and also shows that each lookup took a single request.
        CO_ASSERT(server.seen().size() == 2u);
        // Compares the whole body, so it fixes both the parameter order and the encoding: the
        // space in "my session" becomes %20 and not +, and the token's "+/=" becomes %2B%2F%3D.
        EXPECT_EQ(server.seen()[0].body,
                  "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A123%3Arole%2Fenv"
                  "&RoleSessionName=my%20session&Version=2011-06-15&WebIdentityToken=the-web-identity-token%2B%2F%3D");
        EXPECT_EQ(server.seen()[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
        // This STS action is authenticated by the web identity token in the body, so the request
        // must go out unsigned.
        EXPECT_FALSE(server.seen()[0].headers.contains("Authorization"));
        EXPECT_NE(server.seen()[1].body.find("RoleSessionName=from-profile"), std::string::npos);
    });
}

TEST_F(AwsChain, StsRefusalNamesItsCode) {
    write("token", "t");
    const auto sts = [](const Seen&) {
        return answer(400, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                           "<Message>Token expired</Message></Error></ErrorResponse>");
    };
    with_server(sts, [&](Server& server) -> asio::awaitable<void> {
        ProviderOptions options;
        options.sts_endpoint = base_url(server);
        // No session name is given, and the lookup must still get as far as STS.
        const Environment env = environment({{"AWS_WEB_IDENTITY_TOKEN_FILE", path("token").string()},
                                             {"AWS_ROLE_ARN", "arn:aws:iam::123:role/env"}});
        const auto failure = co_await credentials_failure(env, options);
        CO_ASSERT(failure);
        // The text is put together from the source's name, the HTTP status, then the Code and
        // Message elements of the reply; the Type element is left out.
        EXPECT_EQ(failure->alternate(),
                  "AWS credentials from the web identity token source: STS AssumeRoleWithWebIdentity answered "
                  "400 Bad Request: InvalidIdentityToken: Token expired");
    });
}

TEST_F(AwsChain, ContainerEndpointWithAuthorizationToken) {
    // The trailing newline must be stripped, since the header is expected to be "container-auth"
    // exactly.
    write("auth-token", "container-auth\n");
    const auto container = [](const Seen& seen) {
        if (seen.target != "/v2/credentials/abc") return answer(404, "");
        // The reply has an extra RoleArn field, which must not upset the parsing.
        return answer(200, R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"container-secret",)"
                           R"("Token":"container-session","Expiration":"2024-01-01T00:00:00Z","RoleArn":"r"})");
    };
    with_server(container, [&](Server& server) -> asio::awaitable<void> {
        ProviderOptions options;
        // Stands in for the host that a relative URI is resolved against. The full URI names its
        // own host and port.
        options.container_endpoint = base_url(server);
        const Environment relative = environment({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
                                                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "inline-auth"}});
        // Both the inline token and the token file are set, and the second request must carry the
        // file's content, so the file takes precedence.
        const Environment full = environment(
            {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fmt::format("http://127.0.0.1:{}/v2/credentials/abc", server.endpoint().port())},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "inline-auth"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", path("auth-token").string()}});
        for (const Environment* env : {&relative, &full}) {
            const Credentials credentials = co_await default_credentials(*env, options);
            EXPECT_EQ(credentials.access_key_id, "ASIACONTAINER");
            EXPECT_EQ(credentials.secret_access_key.expose(), "container-secret");
            EXPECT_EQ(credentials.session_token->expose(), "container-session");
        }
        CO_ASSERT(server.seen().size() == 2u);
        // Index 0 is the relative URI and index 1 the full one, following the order of the loop.
        // The token is sent as it is, with no scheme in front.
        EXPECT_EQ(server.seen()[0].headers.get("Authorization"), "inline-auth");
        EXPECT_EQ(server.seen()[1].headers.get("Authorization"), "container-auth");
    });
}

TEST_F(AwsChain, ContainerFullUriMustBeLoopbackOrAContainerHost) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "[::1]", "localhost", "169.254.170.2", "169.254.170.23",
                             "[fd00:ec2::23]"})
        EXPECT_TRUE(is_allowed_container_host(host)) << host;
    for (const char* host : {"169.254.169.254", "10.0.0.1", "example.com", "127.0.0.1.example.com", "[::2]", ""})
        EXPECT_FALSE(is_allowed_container_host(host)) << host;

    // These cover different grounds for refusal: https does not excuse a foreign host, a loopback
    // host does not excuse another scheme, and a name that starts with digits is still a name.
    for (const char* uri : {"http://169.254.169.254/latest", "https://example.com/creds", "ftp://127.0.0.1/x",
                            "http://2130706433.example.com/"}) {
        run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
            const Environment env = environment({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", uri}});
            const auto failure = co_await credentials_failure(env);
            CO_ASSERT(failure);
            EXPECT_NE(failure->alternate().find("must be an http or https URL of a loopback address"), std::string::npos)
                << failure->alternate();
        });
    }
}

TEST_F(AwsChain, InstanceMetadataRoleCredentials) {
    with_server(instance_metadata, [&](Server& server) -> asio::awaitable<void> {
        // The endpoint ends in a slash here, while the region test gives none. The fake compares
        // targets exactly, so both forms must lead to the same paths.
        const Environment env = environment({{"AWS_EC2_METADATA_DISABLED", "false"},
                                             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_url(server) + "/"}});
        const Credentials credentials = co_await default_credentials(env);
        EXPECT_EQ(credentials.access_key_id, "ASIAIMDS");
        EXPECT_EQ(credentials.secret_access_key.expose(), "imds-secret");
        EXPECT_EQ(credentials.session_token->expose(), "imds-session");
        // The three requests are the PUT for the session token, the GET that lists the role, and
        // the GET for that role's credentials. One session token serves both GETs.
        CO_ASSERT(server.seen().size() == 3u);
        EXPECT_EQ(server.seen()[0].method, "PUT");
        EXPECT_EQ(server.seen()[2].target, "/latest/meta-data/iam/security-credentials/instance-role");
    });
}

TEST_F(AwsChain, NothingConfiguredNamesEverySource) {
    run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
        // The defaults alone: the .aws directory exists but is empty, and instance metadata is
        // off.
        const Environment env = environment();
        const auto failure = co_await credentials_failure(env);
        CO_ASSERT(failure);
        // Each source gives its own reason, in the order listed. As the match is exact, adding,
        // reordering or rewording a source means changing this text.
        EXPECT_EQ(failure->alternate(),
                  "no AWS credentials found (environment: AWS_ACCESS_KEY_ID is not set; shared profile: no profile "
                  "\"default\" in the shared files; web identity token: AWS_WEB_IDENTITY_TOKEN_FILE is not set; "
                  "container: neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor _FULL_URI is set; instance "
                  "metadata: AWS_EC2_METADATA_DISABLED is true)");
    });
}

TEST_F(AwsChain, InstanceMetadataWithoutRoleOrReachIsNoSource) {
    const auto no_role = [](const Seen& seen) {
        // The token is granted, so the service is reachable, but the role listing answers 404, as
        // on an instance with no role attached.
        return seen.method == "PUT" ? answer(200, "imds-token") : answer(404, "");
    };
    with_server(no_role, [&](Server& server) -> asio::awaitable<void> {
        // The upper-case spelling must leave instance metadata enabled, just as "false" does
        // elsewhere.
        const Environment env = environment({{"AWS_EC2_METADATA_DISABLED", "FALSE"},
                                             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", base_url(server)}});
        const auto failure = co_await credentials_failure(env);
        CO_ASSERT(failure);
        // The absent role appears as this source's reason, in the same "source: reason" form as in
        // the message that lists every source.
        EXPECT_NE(failure->alternate().find("instance metadata: no role from instance metadata"), std::string::npos)
            << failure->alternate();
    });
}

}  // namespace
}  // namespace vz::aws
