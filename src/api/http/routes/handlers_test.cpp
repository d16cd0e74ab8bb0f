// The API's own handlers served on a real socket: /info, /events (HTTP/1.1
// and HTTP/2), /events/recent and the log directives.

#include "api/http/routes/handlers.hpp"
#include "api/http/routes/routes.hpp"
#include "api/http/routes/test_state.hpp"
#include "api/http/serve.hpp"
#include "api/testing/curl.hpp"
#include "api/testing/log_capture.hpp"
#include "api/testing/unix_socket.hpp"

#include "orlimar_ivs/testing/file_client.hpp"
#include "http_client/test_server.hpp"
#include "http_client/unix_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

vz::http::UnixRequest get(std::string target) {
    vz::http::UnixRequest r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
}

// Only the derivation path varies, so tests can build the same event again and compare its JSON
// text exactly.
shared::ResponseEvents built(std::string drv) {
    return shared::ResponseEvents{shared::BuiltPathResponseEventV1{std::move(drv), {"/nix/store/out"}, {}, {}}};
}

const ServeLimits kLimits{{.per_user = 64, .total = 256}, {.per_user = 32 << 20, .total = 128 << 20}, std::chrono::seconds(30)};

struct Handlers : ::testing::Test {
    // Declared first and so destroyed last, after the runtime whose tasks write to the log.
    api::testing::LogCapture logs;
    rt::Runtime runtime{4};
    // The two paths below are initialised from this directory, so the order of these members
    // matters.
    vz::test::ScratchDir scratch{"vz-api-handlers"};
    std::filesystem::path dir = scratch.path();
    std::filesystem::path socket_path = dir / "api.socket";

    using Body = std::function<asio::awaitable<void>(UdsServerState&, vz::http::UnixClient&)>;
    using InstallHost = std::function<asio::awaitable<Url>()>;

    // Serves the API's routes with `flags` as the telemetry client's flags and
    // the version check at the address `install_host` gives, and runs `body`
    // as a client.
    void serve(json flags, InstallHost install_host, Body body) {
        orlimar_ivs::testing::FileClient telemetry(dir / "telemetry");
        // Blocks until the whole exchange is over, which is why the lambdas here and in the tests
        // can capture locals by reference.
        runtime.block_on(telemetry.run(flags, [&](orlimar_ivs::Recorder recorder) -> asio::awaitable<void> {
            // Awaited inside the runtime, because a test host needs its executor, and before the
            // state is made, because the state takes the address.
            const Url install_address = co_await install_host();
            auto state = testing::make_state(std::move(recorder), logs.installation.reload_handle(), install_address);
            // The router works on copies of the state, but a send, a push or a cancel through the
            // `state` given to the body still reaches the running server; the tests depend on
            // that.
            auto router = std::make_shared<const Router>(router_with_state(state));
            // The listening socket is made while the arguments are evaluated, not in the spawned
            // task, so the client below need not wait for the server to start.
            auto server = rt::spawn("uds-client-worker", serve_uds(api::testing::listen_at(socket_path), router, state.cancel_token, kLimits));
            vz::http::UnixClient client(co_await asio::this_coro::executor, socket_path);
            co_await body(state, client);
            // Without the cancel the join would wait for a server that has no other reason to
            // stop. A test body may have cancelled already, so a second cancel has to be harmless.
            state.cancel_token.cancel();
            EXPECT_TRUE((co_await server.join()).ok());
        }));
    }
    // For tests that do not ask for a fresh version, and so have no need of a host that answers.
    static asio::awaitable<Url> nowhere() { co_return Url::parse("http://127.0.0.1:9/"); }
    void serve(json flags, Body body) { serve(std::move(flags), nowhere, std::move(body)); }
    void serve(Body body) { serve(json::object(), std::move(body)); }
};

// ---- /info --------------------------------------------------------------------

TEST_F(Handlers, InfoListsEnrolledFeaturesFromTheFlags) {
    struct Case {
        const char* name;
        json flags;
        std::vector<std::string> enrolled;
    };
    // "lazy-trees" is expected whatever the flags say. Zero cores counts as off, both "allowed"
    // and "enabled" enrol the builder, and a payload that does not read leaves its feature out
    // instead of failing the request.
    const Case cases[] = {
        {"no flags", json::object(), {"lazy-trees"}},
        {"all on",
         {{"parallel-eval-max-cores", {{"max_cores", 4}}},
          {"provenance", {{"enabled", true}}},
          {"native-linux-builder", {{"state", "allowed"}}}},
         {"lazy-trees", "parallel-evaluation", "provenance", "native-linux-builder"}},
        {"all off",
         {{"parallel-eval-max-cores", {{"max_cores", 0}}},
          {"provenance", {{"enabled", false}}},
          {"native-linux-builder", {{"state", "disabled"}}}},
         {"lazy-trees"}},
        {"unreadable payloads",
         {{"parallel-eval-max-cores", {{"max_cores", 256}}}, {"native-linux-builder", {{"state", "on"}}}},
         {"lazy-trees"}},
        {"builder enabled", {{"native-linux-builder", {{"state", "enabled"}}}}, {"lazy-trees", "native-linux-builder"}},
    };
    for (const auto& c : cases) {
        // Each case starts a server of its own, since the flags are fixed when the telemetry
        // client starts.
        serve(c.flags,
              [&](UdsServerState&, vz::http::UnixClient& client) -> asio::awaitable<void> {
                  auto reply = co_await client.send(get("/info"));
                  EXPECT_EQ(reply.status, 200) << c.name;
                  EXPECT_EQ(reply.headers.get("content-type"), "application/json") << c.name;
                  // The body is compared as text, so key order counts: ordered_json keeps the
                  // order written here, where plain json would sort the keys. The latest version
                  // is null because no check has been made.
                  const nlohmann::ordered_json expected{{"supported_features", json::array()},
                                      {"enrolled_features", c.enrolled},
                                      {"version", "3.20.0"},
                                      {"latest_version", nullptr}};
                  EXPECT_EQ(reply.body, expected.dump()) << c.name;
              });
    }
}

TEST_F(Handlers, InfoChecksTheInstallHostOnlyWhenAskedForAFreshVersion) {
    using Host = vz::http::testing::TestServer<asio::ip::tcp>;
    // Empty at first because the host needs an executor, which exists only once start_host runs
    // inside the runtime.
    std::optional<Host> host;
    int fetched = 0;
    auto start_host = [&]() -> asio::awaitable<Url> {
        // Port 0 lets the system pick a free port; the real one is read back from the endpoint for
        // the URL.
        host.emplace(co_await asio::this_coro::executor, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0},
                     [&](const vz::http::testing::Seen&) {
                         ++fetched;
                         return vz::http::testing::Reply{vz::http::testing::Reply::Kind::Answer, 200, {},
                                                         R"({"version":"v3.21.0"})"};
                     });
        co_return Url::parse("http://127.0.0.1:" + std::to_string(host->endpoint().port()) + "/");
    };
    serve(json::object(), start_host, [&](UdsServerState&, vz::http::UnixClient& client) -> asio::awaitable<void> {
        auto latest = [&](std::string target) -> asio::awaitable<json> {
            auto reply = co_await client.send(get(std::move(target)));
            EXPECT_EQ(reply.status, 200) << reply.body;
            co_return json::parse(reply.body)["latest_version"];
        };
        // No version is known yet, and neither a plain request nor fresh=false goes to ask for
        // one, so the count stays at 0. fresh=true fetches once and drops the "v"; the plain
        // request after it gets the remembered 3.21.0 while the count stays at 1.
        EXPECT_EQ(co_await latest("/info"), nullptr);
        EXPECT_EQ(co_await latest("/info?fresh=false"), nullptr);
        EXPECT_EQ(fetched, 0);
        EXPECT_EQ(co_await latest("/info?fresh=true"), "3.21.0");
        EXPECT_EQ(fetched, 1);
        EXPECT_EQ(co_await latest("/info"), "3.21.0");
        EXPECT_EQ(fetched, 1);

        // Only the words `true` and `false` are accepted, and the refusal names the parameter at
        // fault.
        auto refused = co_await client.send(get("/info?fresh=yes"));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, "Failed to deserialize query string: fresh: provided string was not `true` or `false`");
        // Ends the host from inside the coroutine, while the runtime is still running.
        host.reset();
    });
}

TEST(LatestVersionOf, DropsOneLeadingVAndRefusesTheRest) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> version;
    };
    // Only one "v" is dropped, so "vv3.21.0" still starts with a letter and is refused, as is
    // "3.21" for having two numbers instead of three. Pre-release and build parts are kept.
    const Case cases[] = {
        {std::nullopt, std::nullopt},  {"3.21.0", "3.21.0"}, {"v3.21.0", "3.21.0"},
        {"vv3.21.0", std::nullopt},    {"3.21", std::nullopt}, {"v4.0.0-rc.1+b7", "4.0.0-rc.1+b7"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto version = latest_version_of(c.text);
        // Compared as text so that the pre-release and build parts count too.
        EXPECT_EQ(version ? std::optional(version->to_string()) : std::nullopt, c.version) << c.text.value_or("none");
    }
}

// ---- /events --------------------------------------------------------------------

TEST_F(Handlers, EventsStreamOverHttp1) {
    serve([&](UdsServerState& state, vz::http::UnixClient& client) -> asio::awaitable<void> {
        state.event_sender.send(built("/nix/store/before.drv"));  // nobody listens yet
        // Returns once the reply's head is in, and the handler has subscribed by then, so neither
        // of the events sent below can be lost.
        auto reply = co_await client.request(get("/events"));
        EXPECT_EQ(reply.status(), 200);
        EXPECT_EQ(reply.headers().get("content-type"), "text/event-stream");
        EXPECT_EQ(reply.headers().get("cache-control"), "no-cache");
        state.event_sender.send(built("/nix/store/a.drv"));
        state.event_sender.send(built("/nix/store/b.drv"));
        std::string received;
        // The stream has no end of its own, so reading stops at the second event. If it does end
        // early, the comparison below fails on the missing text.
        while (received.find("b.drv") == std::string::npos) {
            auto piece = co_await reply.read_some();
            if (!piece) break;
            received += *piece;
        }
        EXPECT_EQ(received,
                  "data: " + shared::to_json_text(built("/nix/store/a.drv")) + "\n\n" + "data: " +
                      shared::to_json_text(built("/nix/store/b.drv")) + "\n\n");
        // Cancellation ends the stream.
        state.cancel_token.cancel();
        // Passes only by finishing: a stream that ignored the cancellation would keep the test
        // here.
        while (co_await reply.read_some()) {
        }
    });
    // Checked after serve() has returned, so errors logged during the shutdown count as well.
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

TEST_F(Handlers, EventsStreamOverHttp2) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    serve([&](UdsServerState& state, vz::http::UnixClient&) -> asio::awaitable<void> {
        // The event is sent once the stream has subscribed (the test state's
        // own receiver is dropped, so any receiver is the stream's).
        auto sender = [&]() -> asio::awaitable<void> {
            co_await rt::test::wait_until([&] { return state.event_sender.receiver_count() > 0; }, "the stream to subscribe");
            state.event_sender.send(built("/nix/store/h2.drv"));
        };
        // A task of its own, because awaiting curl does not return until curl has exited, and the
        // event has to be sent while it is connected.
        auto sending = rt::spawn("sender", sender());
        // The stream never finishes by itself, so --max-time ends curl after 5 s. -N turns off its
        // output buffering, --http2-prior-knowledge starts in HTTP/2 without an upgrade, and -D -
        // puts the headers into the captured output.
        const std::string out = co_await api::testing::curl(
            socket_path, "-N --max-time 5 --http2-prior-knowledge -D - -w '%{http_version}' http://localhost/events");
        co_await sending.join();
        EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
        EXPECT_NE(out.find("content-type: text/event-stream"), std::string::npos) << out;
        EXPECT_NE(out.find("data: " + shared::to_json_text(built("/nix/store/h2.drv")) + "\n\n"), std::string::npos)
            << out;
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

TEST_F(Handlers, ALaggingStreamSkipsToTheOldestEventStillHeld) {
    serve([&](UdsServerState& state, vz::http::UnixClient&) -> asio::awaitable<void> {
        ApiRequest request;
        // Calls the handler without a socket, so nothing reads the stream until the test asks for
        // the next event and the backlog can build up.
        auto reply = co_await stream_events(state, request);
        // With 64 events held, sending 70 pushes out numbers 0 to 5. The first call to next()
        // meets the gap, logs 6 missed and goes on to return number 6.
        for (int i = 0; i < 70; ++i) state.event_sender.send(built("/nix/store/" + std::to_string(i) + ".drv"));
        auto first = co_await reply.stream->next();
        EXPECT_EQ(first, "data: " + shared::to_json_text(built("/nix/store/6.drv")) + "\n\n");
        EXPECT_EQ(logs.count("Client missed fifo messages"), 1u);
        EXPECT_EQ(logs.count("missed_messages: 6"), 1u) << ::testing::PrintToString(logs.sink->records());
        // Another burst soon after: the line above stands for it until its
        // interval has passed.
        for (int i = 0; i < 140; ++i) state.event_sender.send(built("/nix/store/" + std::to_string(i) + ".drv"));
        // Number 7 was next to be read and 210 events have now been sent, of which the last 64 are
        // held, so 139 more are missed. The stream must still deliver an event, without a second
        // log line.
        EXPECT_TRUE(co_await reply.stream->next());
        EXPECT_EQ(logs.count("Client missed fifo messages"), 1u) << ::testing::PrintToString(logs.sink->records());
    });
}

// ---- /events/recent ---------------------------------------------------------------

TEST_F(Handlers, RecentEventsSelectBySince) {
    serve([&](UdsServerState& state, vz::http::UnixClient& client) -> asio::awaitable<void> {
        // Pairs the status with the body so that one comparison checks both.
        auto body = [&](std::string target) -> asio::awaitable<std::pair<int, std::string>> {
            auto reply = co_await client.send(get(std::move(target)));
            co_return std::pair{reply.status, reply.body};
        };
        EXPECT_EQ(co_await body("/events/recent"), std::pair(200, std::string("[]")));
        state.log_memory->push(built("/nix/store/old.drv"));
        // Sets the events far enough apart for a cut 600 ms back to fall between them: the old one
        // is then at least 1200 ms old, and the new one has 600 ms to spare.
        co_await rt::sleep(1200ms);
        state.log_memory->push(built("/nix/store/new.drv"));
        const std::string both =
            "[" + shared::to_json_text(built("/nix/store/old.drv")) + "," + shared::to_json_text(built("/nix/store/new.drv")) + "]";
        const std::string newer = "[" + shared::to_json_text(built("/nix/store/new.drv")) + "]";

        const auto half_second_ago = now() - 600ms;
        const std::string utc = format_rfc3339_utc(half_second_ago);
        EXPECT_EQ(co_await body("/events/recent"), std::pair(200, both));
        EXPECT_EQ(co_await body("/events/recent?since=2001-01-01T00:00:00Z"), std::pair(200, both));
        EXPECT_EQ(co_await body("/events/recent?since=" + utc), std::pair(200, newer));
        EXPECT_EQ(co_await body("/events/recent?since=" + format_rfc3339_utc(now() + 1h)), std::pair(200, std::string("[]")));
        // Counted before the request for the year 2999, which also lies in the future and logs the
        // same line again.
        EXPECT_EQ(logs.count("Got negative time delta"), 1u);
        // Valid times beyond the clock's range: after every event, before every event.
        EXPECT_EQ(co_await body("/events/recent?since=2999-01-01T00:00:00Z"), std::pair(200, std::string("[]")));
        EXPECT_EQ(co_await body("/events/recent?since=0001-01-01T00:00:00Z"), std::pair(200, both));

        // The same instant written with an offset selects the same events
        // (two hours east, or west where east would pass midnight).
        EXPECT_TRUE(utc.ends_with('Z')) << utc;
        // Characters 11 and 12 of "2024-05-01T09:30:00Z" are the hour. Here 09 becomes 11 with
        // +02:00, the same instant; from 22 on, adding two would need the next day's date, so 23
        // becomes 21 with -02:00.
        const int hour = std::stoi(utc.substr(11, 2));
        const bool east = hour < 22;
        std::string shifted = utc;
        shifted.replace(11, 2, fmt::format("{:02}", east ? hour + 2 : hour - 2));
        // A bare "+" in a query would be read as a space, so it is sent percent-encoded; "-" needs
        // no encoding.
        shifted.replace(shifted.size() - 1, 1, east ? "%2B02:00" : "-02:00");
        EXPECT_EQ(co_await body("/events/recent?since=" + shifted), std::pair(200, newer)) << shifted;

        // An event that cannot be written leaves only itself out.
        state.log_memory->push(built("/nix/store/\xff.drv"));
        // The reply must match the earlier one exactly, which also shows that the skipped event
        // leaves no stray comma behind.
        EXPECT_EQ(co_await body("/events/recent"), std::pair(200, both));
        EXPECT_EQ(logs.count("failed to serialize recent event"), 1u);

        // RFC 3339 asks for a date, a time and an offset: the first has only a date, the second
        // lacks the offset, the third is no date at all.
        for (const char* bad : {"2024-05-01", "2024-05-01T12:00:00", "yesterday"}) {
            EXPECT_EQ((co_await body(std::string("/events/recent?since=") + bad)).first, 400) << bad;
        }
    });
}

TEST(RecentInstant, TurnsSinceIntoASelection) {
    const TimePoint wall = parse_rfc3339("2024-05-01T12:00:00Z");
    // One hour since the clock's zero puts that zero at 11:00 wall time, so a `since` two hours
    // back precedes it and selects everything.
    const log_memory::Instant mono{std::chrono::hours(1)};
    EXPECT_TRUE(std::holds_alternative<AllEvents>(recent_instant(std::nullopt, wall, mono)));
    EXPECT_TRUE(std::holds_alternative<NoEvents>(recent_instant(wall + 1s, wall, mono)));
    EXPECT_TRUE(std::holds_alternative<AllEvents>(recent_instant(wall - 2h, wall, mono)));
    // The extreme values check that the comparisons are made before any subtraction that could
    // overflow.
    EXPECT_TRUE(std::holds_alternative<NoEvents>(recent_instant(TimePoint::max(), wall, mono)));
    EXPECT_TRUE(std::holds_alternative<AllEvents>(recent_instant(TimePoint::min(), wall, mono)));
    const auto cut = recent_instant(wall - 10min, wall, mono);
    ASSERT_TRUE(std::holds_alternative<log_memory::Instant>(cut));
    EXPECT_EQ(std::get<log_memory::Instant>(cut), mono - 10min);
    // 13:50 at +02:00 is 11:50 UTC, ten minutes before `wall`, so it must give the same cut as
    // above.
    EXPECT_EQ(std::get<log_memory::Instant>(recent_instant(parse_rfc3339("2024-05-01T13:50:00+02:00"), wall, mono)),
              mono - 10min);
}

// ---- POST /admin/tracing/directives -------------------------------------------------

TEST_F(Handlers, OnlyRootPeersReplaceTheLogDirectives) {
    serve([&](UdsServerState& state, vz::http::UnixClient&) -> asio::awaitable<void> {
        // The router is called directly because over a real socket the peer would be whoever runs
        // the tests; here each case brings its own credentials.
        auto router = router_with_state(state);
        auto post = [&](std::optional<PeerCred> cred, std::string body) -> asio::awaitable<ApiResponse> {
            ApiRequest request;
            request.method = "POST";
            request.path = "/admin/tracing/directives";
            request.content_type = "application/json";
            request.body = std::move(body);
            request.connect_info = std::make_shared<const UdsConnectInfo>(UdsConnectInfo{std::move(cred)});
            co_return co_await router.handle(std::move(request));
        };
        const std::string refusal =
            "Something went wrong: Only the root user may replace the daemon's log directives at runtime.";
        const std::string good = R"({"directives":["info","veltrane_zivi::api=trace"]})";

        struct Case {
            const char* name;
            std::optional<PeerCred> cred;
            std::string body;
            unsigned status;
            std::string text;
        };
        // A non-root peer with a malformed body gets 422 and not the refusal, so the body is read
        // before the credentials are checked. Group 0 is enough without user 0, and missing
        // credentials count as not root. The array form gives the fields by position, so the inner
        // list is `directives`.
        const Case cases[] = {
            {"user 501 group 20", PeerCred{501, 20, 9}, good, 500, refusal},
            {"no credentials", std::nullopt, good, 500, refusal},
            {"non-root, malformed body", PeerCred{501, 20, 9}, "{}", 422,
             "Failed to deserialize the JSON body into the target type: missing field `directives` at line 1 column 2"},
            {"root, bad directive", PeerCred{0, 20, 9}, R"({"directives":["info","a=notalevel"]})", 400, ""},
            {"group 0", PeerCred{501, 0, std::nullopt}, good, 200, ""},
            {"user 0 (array form)", PeerCred{0, 20, 9}, R"([["debug"]])", 200, ""},
        };
        for (const auto& c : cases) {
            auto reply = co_await post(c.cred, c.body);
            EXPECT_EQ(reply.status, c.status) << c.name;
            // The text for a bad directive is only required to be present; the wording of the
            // other replies is checked in full.
            if (c.status != 400) {
                EXPECT_EQ(reply.body, c.text) << c.name;
            } else {
                EXPECT_FALSE(reply.body.empty()) << c.name;
            }
        }
        // Two and not three: the malformed body is turned away before the check that logs this
        // line.
        EXPECT_EQ(logs.count("Non-root user attempted to replace daemon's log directives"), 2u);
        // Matches the two cases answered with 200; the bad directive must not be reported as a
        // replacement.
        EXPECT_EQ(logs.count("Replaced log directives"), 2u);
    });
}

}  // namespace
}  // namespace vz::api::http
