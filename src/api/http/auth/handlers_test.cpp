/*
 * Exercises the authentication routes end to end: requests go through a router into the handlers,
 * which work beside a running auth worker and a fake service on the loopback. Api holds the routes
 * and builds requests; the fixture owns a scratch directory and runs each test body as a coroutine
 * while the worker is alive. Tests steer the daemon through files in that directory and through
 * the fake's replies, then compare status codes, bodies and the files left behind. The directory
 * outlives a single with_api call, so files from one run are still there for the next.
 */
#include "api/http/auth/handlers.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "auth/worker/testing/worker_rig.hpp"
#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"

namespace vz::api::http::auth {
namespace {

namespace fs = std::filesystem;
using vz::auth::testing::FakeService;

// The authentication routes as the daemon serves them, over a real worker,
// a telemetry client writing to a file and a loopback fake of the service,
// in a scratch state directory.
class Api {
public:
    // The routes capture this object, so it must stay where it is while the router is in use;
    // service is held by reference and must outlive it. Each request passes the handler its own
    // copy of the current state. Inside the lambda, this->state names the member, since the plain
    // name would mean the constructor's parameter, which has been moved from.
    Api(FakeService& service, UdsServerState state) : service(service), state(std::move(state)) {
        const auto bind = [this](auto handler) {
            return [this, handler](ApiRequest& request) { return handler(this->state, request); };
        };
        router.route("GET", "/status", bind(handle_get_status))
            .route("POST", "/auth/login", bind(post_login))
            .route("POST", "/login", bind(post_login))
            .route("POST", "/enroll-netrc-token", bind(post_login))
            .route("POST", "/auth/logout", bind(post_logout))
            .route("POST", "/auth/refresh", bind(post_refresh))
            .route("POST", "/auth/bind", bind(post_bind))
            .route("POST", "/auth/reset", bind(post_reset));
    }

    // A request from `peer` (root by default) with a JSON body when one is given.
    boost::asio::awaitable<ApiResponse> call(std::string_view method, std::string_view path, std::string_view body = {},
                                             std::optional<PeerCred> peer = PeerCred{}) {
        // The coroutine does not start until it is awaited and its arguments are views, so callers
        // await it in the expression that makes it. A missing peer still gives a connection
        // record, only one without credentials. The content type is set just when there is a body,
        // which keeps requests such as log-out free of one.
        ApiRequest request;
        request.method = method;
        request.path = path;
        if (!body.empty()) request.content_type = "application/json";
        request.body = body;
        request.connect_info = std::make_shared<const UdsConnectInfo>(UdsConnectInfo{peer});
        co_return co_await router.handle(std::move(request));
    }
    boost::asio::awaitable<std::string> status() {
        ApiResponse reply = co_await call("GET", "/status");
        EXPECT_EQ(reply.status, 200u) << reply.body;
        co_return reply.body;
    }

    FakeService& service;
    UdsServerState state;
    Router router;
};

std::string status_json(std::string_view state, std::string_view token, std::string_view binding,
                        std::string_view note = "null") {
    // The token, binding and note go in as raw JSON, so a caller passes null or a text with its
    // own quotes; state gets its quotes from the template. Doubled braces are literal braces for
    // fmt.
    return fmt::format(R"({{"authentication_status":{{"state":"{}","token":{},"binding":{},"note":{}}}}})", state, token,
                       binding, note);
}
std::string owner_with(std::string_view mechanism) {
    // Mirrors the owner that with_api gives both accepted tokens, with the organisations in the
    // same order and spelling. The mechanism name is raw JSON too.
    return fmt::format(
        R"({{"owner":{{"actor_id":"id-ann","name":"ann","type":"User","organizations":["Other","Acme"],"access_groups":[]}},"auth_mechanism_name":{}}})",
        mechanism);
}

class AuthHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Logged out on record: the worker makes no optimistic AWS attempt.
        write("auth_state.json", R"({"method":"LoggedOut"})");
    }

    // Runs `body` against the routes; with `worker` false the handle has no
    // worker behind it (the daemon shutting down).
    template <class Body>
    void with_api(Body body, bool worker = true) {
        // The fake accepts just these two tokens; another one, such as refused, is turned down.
        // Both belong to one owner, whose organisation Acme matches the binding acme used below.
        const vz::auth::testing::AcceptTokens accept_tokens = [](FakeService& service) {
            service.accept("good", FakeService::owner_json("ann", {"Other", "Acme"}));
            service.accept("gitlab.jwt", FakeService::owner_json("ann", {"Other", "Acme"}));
        };
        // The configuration broker's part: take every status.
        vz::auth::testing::run_with_auth_worker(
            dir_, accept_tokens, vz::auth::testing::StatusUpdates::Drained,
            [&](vz::auth::testing::RunningWorker& running) -> boost::asio::awaitable<void> {
                auto [event_tx, event_rx] = rt::broadcast<shared::ResponseEvents>(50);
                // A real worker runs in either case. With the flag false, the handlers get a
                // context that holds just a logged-out mechanism and no channel to that worker, so
                // log-ins and log-outs fail as if it had gone.
                vz::auth::AuthContext handed = worker ? running.context : vz::auth::AuthContext(
                                                                              std::make_shared<vz::auth::MechanismCell>(
                                                                                  vz::auth::AuthMechanism{vz::auth::LoggedOut{}}));
                UdsServerState state{running.endpoints.tarnwick_api_addr, std::move(event_tx), std::move(handed),
                                     running.recorder, running.state, running.cancel,
                                     std::make_shared<log_memory::SharedBoundedVecDeque>(), nullptr};
                Api api(running.service, std::move(state));
                co_await body(api);
            });
    }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so a
    // request made next reads the full text.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // Keeps a missing file apart from an empty one, which lets tests check that a log-out or reset
    // has deleted it.
    std::optional<std::string> read(const std::string& name) const {
        if (!fs::exists(dir_ / name)) return std::nullopt;
        std::ifstream in(dir_ / name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    vz::test::ScratchDir scratch_{"vz-auth-api"};
    // Initialised from scratch_, which therefore has to be declared first.
    const fs::path dir_ = scratch_.path();
};

// The cases share one worker and run in order, so the three accepted log-ins come first and the
// five refusals must leave the last of them in force. A token the handler turns down answers 500,
// while one the service turns down answers 400.
TEST_F(AuthHandlersTest, LoginFormsAndTheirRefusals) {
    struct Case {
        std::string path;
        std::string body;
        unsigned status;
        std::string reply;
    };
    // One character over the limit of 4096. With a space added, the same token is refused for
    // whitespace instead, so that check comes before the one for length.
    const std::string long_token(4097, 'a');
    // Whitespace is more than ASCII here: the bytes c2 a0 are the UTF-8 form of a no-break space.
    const std::vector<Case> cases = {
        {"/enroll-netrc-token", R"({"mechanism":"gitlab-pipeline","parameters":{"jwt":"gitlab.jwt"}})", 200, ""},
        {"/auth/login", R"({"mechanism":"tarnwick-token","parameters":{"token":"good"}})", 200, ""},
        {"/login", R"({"token":"good"})", 200, ""},
        {"/auth/login", R"({"token":"good\n"})", 500, "Something went wrong: Tokens cannot contain whitespace"},
        {"/auth/login", "{\"token\":\"go\xc2\xa0od\"}", 500, "Something went wrong: Tokens cannot contain whitespace"},
        {"/auth/login", R"({"token":")" + long_token + R"("})", 500, "Something went wrong: Token is longer than 4096"},
        {"/auth/login", R"({"token":")" + long_token + R"( "})", 500,
         "Something went wrong: Tokens cannot contain whitespace"},
        {"/auth/login", R"({"token":"refused"})", 400,
         "Authentication failed: Login failure: Permanent authentication mechanism error"},
    };
    with_api([&](Api& api) -> boost::asio::awaitable<void> {
        // Only tokens the handler accepted reach the service (a refresh after
        // an earlier login may ask again at any time, so counting would not do).
        const std::set<std::string> passed_on = {"Bearer good", "Bearer gitlab.jwt", "Bearer refused"};
        for (const auto& c : cases) {
            ApiResponse reply = co_await api.call("POST", c.path, c.body);
            EXPECT_EQ(reply.status, c.status) << c.body;
            EXPECT_EQ(reply.body, c.reply) << c.body;
        }
        for (const auto& seen : api.service.requests("/token/status"))
            EXPECT_TRUE(passed_on.contains(std::string(seen.headers.get("Authorization").value_or("")))) << seen.target;
        // Built by hand because call sets a content type for every body: valid JSON without one
        // must answer 415.
        ApiRequest no_json;
        no_json.method = "POST";
        no_json.path = "/auth/login";
        no_json.body = R"({"token":"good"})";
        ApiResponse unsupported = co_await api.router.handle(std::move(no_json));
        EXPECT_EQ(unsupported.status, 415u);
        // The refused login kept the one before it.
        std::string status = co_await api.status();
        EXPECT_EQ(status, status_json("logged-in", owner_with("\"static-token\""), "null"));
    });
    EXPECT_EQ(read("token"), "good");
}

TEST_F(AuthHandlersTest, LogoutRefreshAndAWorkerThatHasEnded) {
    with_api([&](Api& api) -> boost::asio::awaitable<void> {
        ApiResponse login = co_await api.call("POST", "/auth/login", R"({"token":"good"})");
        EXPECT_EQ(login.status, 200u);
        ApiResponse logout = co_await api.call("POST", "/auth/logout");
        EXPECT_EQ(logout.status, 200u);
        EXPECT_EQ(logout.body, "");
        EXPECT_FALSE(read("token"));
        std::string status = co_await api.status();
        EXPECT_EQ(status, status_json("logged-out", "null", "null"));
        ApiResponse refresh = co_await api.call("POST", "/auth/refresh");
        EXPECT_EQ(refresh.status, 200u);
        EXPECT_EQ(refresh.body, "{}");
    });
    EXPECT_NE(read("events").value_or("").find("Auth refresh triggered"), std::string::npos);

    // Same directory, but the handlers now have no worker to reach. The closed channel turns into
    // 400 for a log-in and 500 for a log-out.
    with_api(
        [&](Api& api) -> boost::asio::awaitable<void> {
            ApiResponse login = co_await api.call("POST", "/auth/login", R"({"token":"good"})");
            EXPECT_EQ(login.status, 400u);
            EXPECT_EQ(login.body, "Authentication failed: Send error: channel closed");
            ApiResponse logout = co_await api.call("POST", "/auth/logout");
            EXPECT_EQ(logout.status, 500u);
            // The report's message, then its cause.
            EXPECT_EQ(logout.body, "Something went wrong: Send error: channel closed: channel closed");
        },
        false);
}

TEST_F(AuthHandlersTest, RequestsTheStopCameBeforeAreAnsweredThatTheyWereNotCarriedOut) {
    write("binding", "acme");
    with_api(
        [&](Api& api) -> boost::asio::awaitable<void> {
            // The stop is noticed before the channel is used: this context has no worker either,
            // yet the answers speak of the stop rather than of a closed channel.
            api.state.auth_context.stop_taking_requests();
            ApiResponse login = co_await api.call("POST", "/auth/login", R"({"token":"good"})");
            EXPECT_EQ(login.status, 400u);
            EXPECT_EQ(login.body,
                      "Authentication failed: Login failure: the daemon is stopping; the login was not carried out");
            ApiResponse logout = co_await api.call("POST", "/auth/logout");
            EXPECT_EQ(logout.status, 503u);
            EXPECT_EQ(logout.body, "the daemon is stopping; the log-out was not carried out");
            ApiResponse reset = co_await api.call("POST", "/auth/reset");
            EXPECT_EQ(reset.status, 503u);
            EXPECT_EQ(reset.body, "the daemon is stopping; the reset was not carried out");
        },
        false);
    // post_reset tests for the stop before it unbinds, so the binding is still there.
    EXPECT_EQ(read("binding"), "acme");
}

TEST_F(AuthHandlersTest, BindTrimsLowerCasesAndRefusesNonAscii) {
    with_api([&](Api& api) -> boost::asio::awaitable<void> {
        ApiResponse bound = co_await api.call("POST", "/auth/bind", R"({"customer_name":"  AcmeCorp  "})");
        EXPECT_EQ(bound.status, 200u);
        EXPECT_EQ(read("binding"), "acmecorp");
        ApiResponse accented = co_await api.call("POST", "/auth/bind", "{\"customer_name\":\"acm\xc3\xa9\"}");
        EXPECT_EQ(accented.status, 500u);
        EXPECT_EQ(accented.body,
                  "Something went wrong: the requested binding is invalid: customer name contains non-ascii characters");
        // A valid but different name does not replace the binding; root has to reset first.
        ApiResponse other = co_await api.call("POST", "/auth/bind", R"({"customer_name":"globex"})");
        EXPECT_EQ(other.status, 500u);
        EXPECT_EQ(other.body,
                  "Something went wrong: installation is already bound to customer 'acmecorp'. You must run "
                  "`veltrane-zivi auth reset` as root, before binding to 'globex'.");
        EXPECT_EQ(read("binding"), "acmecorp");
    });
}

// Callers that may change the machine-wide binding, and callers that may not.
struct RootOrNot {
    std::optional<PeerCred> peer;
    bool allowed;
};
// Zero in either of the first two fields is enough to count as root; non-zero values in both, or
// no credentials at all, are not.
const std::vector<RootOrNot> kRootOrNot = {
    {std::nullopt, false},
    {PeerCred{501, 20, 77}, false},
    {PeerCred{1000, 0, 77}, true},
    {PeerCred{0, 1000, std::nullopt}, true},
};

TEST_F(AuthHandlersTest, ResetIsForRootPeersOnly) {
    for (const auto& c : kRootOrNot) {
        // Written anew for each row, since a permitted reset deletes it. The log-in works under
        // this binding because the owner belongs to Acme.
        write("binding", "acme");
        with_api([&](Api& api) -> boost::asio::awaitable<void> {
            ApiResponse login = co_await api.call("POST", "/auth/login", R"({"token":"good"})");
            EXPECT_EQ(login.status, 200u);
            ApiResponse reset = co_await api.call("POST", "/auth/reset", "", c.peer);
            const std::string who = c.peer ? debug_form(*c.peer) : "None";
            if (c.allowed) {
                EXPECT_EQ(reset.status, 200u) << who << reset.body;
                EXPECT_FALSE(read("binding")) << who;
                EXPECT_FALSE(read("token")) << who;
            } else {
                EXPECT_EQ(reset.status, 500u) << who;
                EXPECT_EQ(reset.body,
                          "Something went wrong: Resetting authentication logs out the session and clears the customer "
                          "binding, which can only be performed by the root user. Non-root users can log out with "
                          "`veltrane-zivi auth logout`.");
                // A refused reset must change nothing: require_root throws before the session or
                // the binding is touched.
                EXPECT_EQ(read("binding"), "acme") << who;
                EXPECT_EQ(read("token"), "good") << who;
            }
        });
    }
    // A reset with nothing bound succeeds as well. fs::remove does not fail on a missing file,
    // which is the case after the last row.
    fs::remove(dir_ / "binding");
    with_api([&](Api& api) -> boost::asio::awaitable<void> {
        ApiResponse reset = co_await api.call("POST", "/auth/reset");
        EXPECT_EQ(reset.status, 200u) << reset.body;
    });
}

TEST_F(AuthHandlersTest, BindIsForRootPeersOnly) {
    for (const auto& c : kRootOrNot) {
        // An earlier row may have left a binding, and each row has to start unbound.
        fs::remove(dir_ / "binding");
        with_api([&](Api& api) -> boost::asio::awaitable<void> {
            const std::string who = c.peer ? debug_form(*c.peer) : "None";
            // Logged out and unbound, then bound to the very name asked for:
            // a user changes nothing either way.
            for (const bool bound_already : {false, true}) {
                if (bound_already) write("binding", "acme");
                ApiResponse bind = co_await api.call("POST", "/auth/bind", R"({"customer_name":"Acme"})", c.peer);
                if (c.allowed) {
                    // Root may bind again to the name already in force: Acme is reduced to acme,
                    // so the second pass answers 200 too.
                    EXPECT_EQ(bind.status, 200u) << who << bind.body;
                    EXPECT_EQ(read("binding"), "acme") << who;
                } else {
                    EXPECT_EQ(bind.status, 500u) << who;
                    EXPECT_EQ(bind.body,
                              "Something went wrong: Binding the installation to a customer decides which logins the "
                              "machine accepts, which can only be performed by the root user.");
                    // On the second pass the file is the test's own, so its absence is checked on
                    // the first pass alone.
                    if (!bound_already) EXPECT_FALSE(read("binding")) << who;
                }
            }
        });
    }
}

TEST_F(AuthHandlersTest, StatusAnswersEachRowOfItsDecisionTable) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi::auth=trace"), sink, false);
    with_api([&](Api& api) -> boost::asio::awaitable<void> {
        std::string status = co_await api.status();
        EXPECT_EQ(status, status_json("logged-out", "null", "null"));
        write("binding", " Acme \n");
        status = co_await api.status();
        EXPECT_EQ(status, status_json("logged-out", "null", "\"acme\""));
        // With no token stored there is nothing to check, so the service has not been asked.
        EXPECT_TRUE(api.service.requests("/token/status").empty());

        write("token", "refused");
        status = co_await api.status();
        EXPECT_EQ(status, status_json("invalid-token", "null", "\"acme\""));

        // A token the service accepts but the daemon's netrc does not hand
        // to Nix (written behind the worker's back, or refused earlier) is
        // no login.
        write("token", "good");
        write("netrc", "machine elsewhere login tarnwick password other\n");
        status = co_await api.status();
        EXPECT_EQ(status, status_json("invalid-token", "null", "\"acme\""));

        // The service spells the organisation "Acme"; the live mechanism is
        // still the logged-out one. The worker renders a netrc without a
        // token at start-up, for the restored logged-out login and again at
        // its timer's first tick; once its loop has come round after both, it
        // waits for the next tick, and the netrc written here stays.
        for (int i = 0; i < 250 && sink->count("start of refresh loop.") < 4; ++i)
            co_await rt::sleep(std::chrono::milliseconds(20));
        // The wait ends after at most 250 naps of 20 ms, about 5 s, and then this line fails
        // instead of the test hanging.
        EXPECT_GE(sink->count("start of refresh loop."), 4u);
        write("netrc", "machine elsewhere login tarnwick password good\n");
        status = co_await api.status();
        EXPECT_EQ(status, status_json("logged-in", owner_with("\"logged-out\""), "\"Acme\""));

        // The service cannot be asked: the login stays, and the reply says
        // why nothing more is known; a refusal is a verdict.
        for (const auto& [code, answer] : {std::pair{503, "logged-in"}, std::pair{401, "invalid-token"}}) {
            // Neither reply names an owner, so the binding shows the file's spelling acme again
            // instead of the service's Acme. A 503 leaves the verdict open and adds the note; a
            // 401 settles it.
            FakeService::Reply reply;
            reply.status = code;
            api.service.override_reply(std::string(FakeService::kStatusPath), reply);
            status = co_await api.status();
            const bool outage = code == 503;
            EXPECT_EQ(status, status_json(answer, "null", "\"acme\"",
                                          outage ? "\"Tarnwick could not be reached to check the token; the login "
                                                   "stays in force until it can\""
                                                 : "null"));
        }
        // The service answers normally again. The owner does not belong to globex, so the binding
        // is reported as null although the token remains valid.
        api.service.clear_override(std::string(FakeService::kStatusPath));
        write("binding", "globex");
        status = co_await api.status();
        EXPECT_EQ(status, status_json("logged-in", owner_with("\"logged-out\""), "null"));

        // A binding that is not a customer name fails the request before the
        // service is asked.
        write("binding", "acm\xc3\xa9");
        // Counted first, so that an unchanged count afterwards proves the request stopped at the
        // binding.
        const std::size_t asked = api.service.requests("/token/status").size();
        ApiResponse broken = co_await api.call("GET", "/status");
        EXPECT_EQ(broken.status, 500u);
        EXPECT_EQ(broken.body, "Something went wrong: customer name contains non-ascii characters");
        EXPECT_EQ(api.service.requests("/token/status").size(), asked);

        // An unreadable token file: a note, and no binding even though the
        // binding file is unusable.
        fs::remove(dir_ / "token");
        // A directory in the file's place cannot be read as a token even by root, whom file
        // permissions would not stop.
        fs::create_directory(dir_ / "token");
        status = co_await api.status();
        EXPECT_EQ(status, status_json("invalid-token", "null", "null", "\"Failed to load token\""));
        fs::remove(dir_ / "token");
    });
}

// Each server throttles the failures of its own /status: one server's failing
// over and over holds back no other's first line.
TEST_F(AuthHandlersTest, EachServerThrottlesItsOwnStatusFailures) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    const auto unreadable = [sink] { return sink->count("Failed to load token file"); };
    fs::create_directory(dir_ / "token");
    with_api([&](Api& api) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await api.status();
        EXPECT_EQ(unreadable(), 1u);
        // The copied state would share the first server's throttle, so it gets a new one; the
        // failure is then logged once more and the count goes from 1 to 2.
        UdsServerState another = api.state;
        another.repeated_lines = std::make_shared<log::RepeatedLines>();
        Api next(api.service, std::move(another));
        EXPECT_EQ(co_await next.status(), status_json("invalid-token", "null", "null", "\"Failed to load token\""));
        EXPECT_EQ(unreadable(), 2u);
    });
    fs::remove(dir_ / "token");
}

}  // namespace
}  // namespace vz::api::http::auth
