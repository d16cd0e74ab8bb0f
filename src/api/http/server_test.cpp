#include "api/http/extract.hpp"
#include "api/http/protocols.hpp"
#include "api/http/serve.hpp"
#include "api/testing/curl.hpp"
#include "api/testing/log_capture.hpp"
#include "api/testing/unix_socket.hpp"

#include "http_client/unix_client.hpp"
#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

struct Body {
    std::vector<std::string> names;
};

}  // namespace
}  // namespace vz::api::http

template <>
struct vz::json::Read<vz::api::http::Body> {
    static constexpr auto shape = record<vz::api::http::Body>("Body", field("names", &vz::api::http::Body::names));
};

namespace vz::api::http {
namespace {

// A router exercising every kind of input the API's routes take.
Router test_router() {
    Router router;
    router.route("GET", "/query", [](ApiRequest& request) -> boost::asio::awaitable<ApiResponse> {
        auto pairs = query_pairs(request.query);
        auto word = query_value(pairs, "word", [](std::string_view v) { return std::string(v); });
        auto flag = query_value(pairs, "flag", [](std::string_view v) {
            if (v != "true" && v != "false") throw Error("provided string was not `true` or `false`");
            return v == "true";
        });
        co_return ApiResponse::text(200, word.value_or("-") + "|" + (flag.value_or(false) ? "true" : "false"));
    });
    router.route("POST", "/json", [](ApiRequest& request) -> boost::asio::awaitable<ApiResponse> {
        auto body = json_body<Body>(request);
        co_return ApiResponse::text(200, std::to_string(body.names.size()));
    });
    router.route("GET", "/whoami", [](ApiRequest& request) -> boost::asio::awaitable<ApiResponse> {
        co_return ApiResponse::text(200, request.connect_info->is_root() ? "root" : "user");
    });
    router.route("GET", "/fail", [](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        throw Error("inner").context("outer");
        co_return ApiResponse::empty(200);
    });
    return router;
}

// A body that sends a piece now and then until cancelled.
class Ticks final : public BodyStream {
public:
    boost::asio::awaitable<std::optional<std::string>> next() override {
        co_await rt::sleep(100ms);
        co_return std::string("tick\n");
    }
};

// How many handlers of /wait are waiting, and how many ended without a reply.
struct Waiting {
    std::atomic<int> waiting = 0;
    std::atomic<int> abandoned = 0;
};

// The test router plus a stream that never ends and a handler that waits for
// good.
Router router_with_waits(const std::shared_ptr<Waiting>& waits) {
    Router router = test_router();
    router.route("GET", "/ticks", [](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        co_return ApiResponse{200, {{"content-type", "text/event-stream"}}, {}, std::make_unique<Ticks>()};
    });
    router.route("GET", "/wait", [waits](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        struct Abandoned {
            Waiting& waits;
            ~Abandoned() {
                --waits.waiting;
                ++waits.abandoned;
            }
        } abandoned{*waits};
        ++waits->waiting;
        co_await rt::sleep(std::chrono::hours(1));
        co_return ApiResponse::empty(200);
    });
    return router;
}

struct Server : ::testing::Test {
    api::testing::LogCapture logs;
    rt::Runtime runtime{2};
    std::filesystem::path socket_path = std::filesystem::path(::testing::TempDir()) / ("vz-api-server-test-" + std::to_string(::getpid()) + ".socket");
    rt::CancellationToken token;
    ServeLimits limits{{.per_user = 64, .total = 256}, 30s};
    std::shared_ptr<Waiting> waits = std::make_shared<Waiting>();

    void serve(std::function<boost::asio::awaitable<void>(vz::http::UnixClient&)> body) {
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            auto router = std::make_shared<const Router>(router_with_waits(waits));
            auto server =
                rt::spawn("uds-client-worker", serve_uds(api::testing::listen_at(socket_path), router, token, limits));
            vz::http::UnixClient client(co_await boost::asio::this_coro::executor, socket_path);
            co_await body(client);
            token.cancel();
            EXPECT_TRUE((co_await server.join()).ok());
        }());
    }
};

vz::http::UnixRequest request(std::string method, std::string target, std::string body = {},
                              std::optional<std::string> content_type = std::nullopt) {
    vz::http::UnixRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    if (content_type) r.headers.add("Content-Type", *content_type);
    return r;
}

TEST_F(Server, AnswersTheStandardRejections) {
    struct Case {
        const char* name;
        vz::http::UnixRequest request;
        int status;
        std::string body;
        std::optional<std::string_view> allow;
    };
    const Case cases[] = {
        {"unknown path", request("GET", "/nowhere"), 404, "", std::nullopt},
        {"trailing slash", request("GET", "/query/"), 404, "", std::nullopt},
        {"POST on a GET route", request("POST", "/query"), 405, "", "GET,HEAD"},
        {"GET on a POST route", request("GET", "/json"), 405, "", "POST"},
        {"plus decodes to a space", request("GET", "/query?word=a+b%21&other=1"), 200, "a b!|false", std::nullopt},
        {"bad boolean", request("GET", "/query?flag=yes"), 400,
         "Failed to deserialize query string: flag: provided string was not `true` or `false`", std::nullopt},
        {"duplicate key", request("GET", "/query?flag=true&flag=false"), 400,
         "Failed to deserialize query string: duplicate field `flag`", std::nullopt},
        {"no content type", request("POST", "/json", R"({"names":[]})"), 415,
         "Expected request with `Content-Type: application/json`", std::nullopt},
        {"not JSON", request("POST", "/json", "{", "application/json"), 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1", std::nullopt},
        {"wrong shape", request("POST", "/json", "{}", "application/json; charset=utf-8"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `names` at line 1 column 2",
         std::nullopt},
        {"too long", request("POST", "/json", std::string(kBodyLimit + 1, ' '), "application/json"), 413,
         "Failed to buffer the request body: length limit exceeded", std::nullopt},
        {"accepted body", request("POST", "/json", R"({"names":["a","b"]})", "application/json"), 200, "2",
         std::nullopt},
        {"handler failure", request("GET", "/fail"), 500, "Something went wrong: outer: inner", std::nullopt},
    };
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        for (const auto& c : cases) {
            auto reply = co_await client.send(c.request);
            EXPECT_EQ(reply.status, c.status) << c.name;
            EXPECT_EQ(reply.body, c.body) << c.name;
            EXPECT_EQ(reply.headers.get("allow"), c.allow) << c.name;
        }
    });
    EXPECT_EQ(logs.count("ERROR"), 0u);
}

// Sends `raw` and reads until the server closes.
std::string exchange(const std::filesystem::path& path, std::string_view raw) {
    auto fd = api::testing::connect_to(path);
    EXPECT_EQ(::write(fd.get(), raw.data(), raw.size()), ssize_t(raw.size()));
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    return out;
}

TEST_F(Server, HeadRunsTheGetHandlerWithoutABody) {
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        const std::string reply =
            exchange(socket_path, "HEAD /query?word=abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Content-Length: 9\r\n"), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
        co_return;
    });
}

TEST_F(Server, Http2WithPriorKnowledgeIsServedLikeHttp1) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
            EXPECT_EQ(co_await api::testing::curl(socket_path, std::string(protocol) +
                                                                   " -w ' %{http_code} %{http_version}' "
                                                                   "'http://localhost/query?word=x+y&flag=true'"),
                      std::string("x y|true 200 ") + (protocol == std::string_view("--http1.1") ? "1.1" : "2"));
            EXPECT_EQ(co_await api::testing::curl(socket_path, std::string(protocol) + " -w '%{http_code}' -X POST "
                                                                   "-H 'content-type: application/json' -d '{}' "
                                                                   "http://localhost/json"),
                      "Failed to deserialize the JSON body into the target type: missing field `names` at line 1 "
                      "column 2422");
        }
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

TEST_F(Server, PeerCredentialsDecideTheRootTest) {
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        auto reply = co_await client.send(request("GET", "/whoami"));
        EXPECT_EQ(reply.body, (::geteuid() == 0 || ::getegid() == 0) ? "root" : "user");
    });
}

TEST(UdsConnectInfo, RootNeedsCredentialsWithUserOrGroupZero) {
    struct Case {
        std::optional<PeerCred> cred;
        bool root;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {PeerCred{0, 20, 1}, true},
        {PeerCred{501, 0, std::nullopt}, true},
        {PeerCred{501, 20, 1}, false},
    };
    for (const auto& c : cases) {
        const UdsConnectInfo info{c.cred};
        EXPECT_EQ(info.is_root(), c.root) << info.peer_cred_debug();
    }
    const UdsConnectInfo info{PeerCred{501, 20, 7}};
    EXPECT_EQ(info.peer_cred_debug(), "Some(PeerCred { pid: Some(7), uid: 501, gid: 20 })");
}

TEST_F(Server, ClientsThatLeaveEarlyLogNoError) {
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        const std::string partials[] = {
            "",
            "GET /query HT",
            "POST /json HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na",
            "PRI * HTTP/2.0\r\n",
            std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        };
        for (const auto& partial : partials) {
            auto fd = api::testing::connect_to(socket_path);
            if (!partial.empty()) {
                EXPECT_EQ(::write(fd.get(), partial.data(), partial.size()), ssize_t(partial.size()));
            }
        }
        co_await rt::sleep(100ms);
        // The server still answers.
        EXPECT_EQ((co_await client.send(request("GET", "/query"))).status, 200);
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

// Waits until `fd` is closed by the server (true), for `limit` at most.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    timeval timeout{0, static_cast<suseconds_t>(limit.count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

TEST_F(Server, ConnectionsWithoutACompleteRequestHeadEndButStreamsGoOn) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    limits.request_head_timeout = 300ms;
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        const std::string silent[] = {
            "",
            "GET /query HTTP/1.1\r\nHost: x\r\n",
            std::string(kHttp2Preface),
        };
        for (const auto& sent : silent) {
            auto fd = api::testing::connect_to(socket_path);
            EXPECT_EQ(::write(fd.get(), sent.data(), sent.size()), ssize_t(sent.size()));
            const auto started = rt::Clock::now();
            EXPECT_TRUE(closed_within(fd.get(), 3000ms)) << sent;
            EXPECT_GE(rt::Clock::now() - started, 250ms) << sent;
        }
        // An idle keep-alive connection ends too, the same time after its last reply.
        auto kept = api::testing::connect_to(socket_path);
        const std::string_view raw = "GET /query HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(::write(kept.get(), raw.data(), raw.size()), ssize_t(raw.size()));
        EXPECT_TRUE(closed_within(kept.get(), 3000ms));
        // Streams longer than the time-out are not cut short.
        for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
            const std::string ticks = co_await api::testing::curl(
                socket_path, std::string(protocol) + " -N --max-time 1 http://localhost/ticks");
            EXPECT_GE(std::count(ticks.begin(), ticks.end(), '\n'), 7) << protocol << ": " << ticks;
        }
        EXPECT_EQ((co_await client.send(request("GET", "/query"))).status, 200);
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

TEST_F(Server, AClientThatLeavesAbandonsItsRequest) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        int expected = 0;
        for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
            co_await api::testing::curl(socket_path, std::string(protocol) + " --max-time 0.3 http://localhost/wait");
            ++expected;
            for (int i = 0; i < 200 && waits->abandoned < expected; ++i) co_await rt::sleep(10ms);
            EXPECT_EQ(waits->abandoned, expected) << protocol;
            EXPECT_EQ(waits->waiting, 0) << protocol;
        }
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

}  // namespace
}  // namespace vz::api::http
