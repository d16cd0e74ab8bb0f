#include "api/http/extract.hpp"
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

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

struct Server : ::testing::Test {
    api::testing::LogCapture logs;
    rt::Runtime runtime{2};
    std::filesystem::path socket_path = std::filesystem::path(::testing::TempDir()) / ("vz-api-server-test-" + std::to_string(::getpid()) + ".socket");
    rt::CancellationToken token;

    void serve(std::function<boost::asio::awaitable<void>(vz::http::UnixClient&)> body) {
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            auto router = std::make_shared<const Router>(test_router());
            auto server = rt::spawn("uds-client-worker", serve_uds(api::testing::listen_at(socket_path), router, token));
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

}  // namespace
}  // namespace vz::api::http
