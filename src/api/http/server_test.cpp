#include "api/http/extract.hpp"
#include "api/http/protocols.hpp"
#include "api/http/serve.hpp"
#include "api/testing/curl.hpp"
#include "api/testing/log_capture.hpp"
#include "api/testing/unix_socket.hpp"
#include "error/os_error.hpp"

#include "http_client/client.hpp"
#include "http_client/test_server.hpp"
#include "http_client/unix_client.hpp"
#include "json/record.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <filesystem>
#include <thread>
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

// How many handlers of /wait are waiting, and how many ended without a reply;
// how many pieces of /counted were pulled, and how many /big replies made.
struct Waiting {
    std::mutex mutex;
    // Whom the work of /owned worked for at each step (guarded by mutex).
    std::vector<std::string> owners;
    void owned_by(std::string step) {
        const auto peer = log::current_peer_uid();
        std::lock_guard lock(mutex);
        owners.push_back(step + ":" + (peer ? std::to_string(*peer) : "daemon"));
    }
    std::atomic<int> waiting = 0;
    std::atomic<int> abandoned = 0;
    std::atomic<int> pulled = 0;
    std::atomic<int> big = 0;
    std::atomic<int> busy = 0;
    // Lets the handlers of /busy end.
    std::atomic<bool> busy_released = false;
    std::atomic<int> slow = 0;
};

// A body of 1,000 pieces of 1 KiB, each ready at once, counting those pulled.
class Counted final : public BodyStream {
public:
    explicit Counted(std::shared_ptr<Waiting> waits) : waits_(std::move(waits)) {}
    boost::asio::awaitable<std::optional<std::string>> next() override {
        if (waits_->pulled >= 1000) co_return std::nullopt;
        ++waits_->pulled;
        co_return std::string(1024, 'x');
    }

private:
    std::shared_ptr<Waiting> waits_;
};

// A body that fails as memory runs out.
class Throws final : public BodyStream {
public:
    boost::asio::awaitable<std::optional<std::string>> next() override {
        throw std::bad_alloc();
        co_return std::nullopt;
    }
};

// The test router plus a stream that never ends and a handler that waits for
// good.
Router router_with_waits(const std::shared_ptr<Waiting>& waits) {
    Router router = test_router();
    router.route("GET", "/ticks", [](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        co_return ApiResponse{200, {{"content-type", "text/event-stream"}}, {}, std::make_unique<Ticks>()};
    });
    router.route("GET", "/counted", [waits](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        co_return ApiResponse{200, {}, {}, std::make_unique<Counted>(waits)};
    });
    router.route("GET", "/big", [waits](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        ++waits->big;
        co_return ApiResponse::text(200, std::string(1024 * 1024, 'x'));
    });
    router.route("GET", "/throws", [](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        co_return ApiResponse{200, {}, {}, std::make_unique<Throws>()};
    });
    router.route("GET", "/busy", [waits](ApiRequest& request) -> boost::asio::awaitable<ApiResponse> {
        ++waits->busy;
        // As a heavy request would, the thread does nothing else until the
        // test lets it go.
        rt::test::wait_until_blocking([&] { return waits->busy_released.load(); }, "/busy released");
        co_return ApiResponse::text(200, request.connect_info->is_root() ? "root" : "user");
    });
    // Work that outlives its peer: a task it starts and its own end, after
    // the peer has hung up.
    router.route("GET", "/owned", [waits](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        struct Abandoned {
            Waiting& waits;
            ~Abandoned() { waits.owned_by("abandoned"); }
        } abandoned{*waits};
        waits->owned_by("handler");
        rt::spawn("owned-later", [](std::shared_ptr<Waiting> waits) -> boost::asio::awaitable<void> {
            co_await rt::sleep(600ms);
            waits->owned_by("task");
        }(waits));
        co_await rt::sleep(std::chrono::hours(1));
        co_return ApiResponse::empty(200);
    });
    // A span of the request's own around a wait, and a line logged in it.
    router.route("GET", "/spans", [](ApiRequest& request) -> boost::asio::awaitable<ApiResponse> {
        constexpr log::Target kTestLog{"veltrane_zivi::server_test"};
        auto span = kTestLog.info_span("spans_route", {log::field("request", request.query)});
        auto entered = span.enter();
        co_await rt::sleep(100ms);
        kTestLog.info("inside the request's span");
        co_return ApiResponse::empty(200);
    });
    router.route("GET", "/slow", [waits](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
        ++waits->slow;
        co_await rt::sleep(300ms);
        co_return ApiResponse::text(200, "done");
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
    vz::test::ScratchDir scratch{"vz-api-server-test"};
    std::filesystem::path socket_path = scratch.path() / "api.socket";
    rt::CancellationToken token;
    ServeLimits limits{{.per_user = 64, .total = 256}, {.per_user = 32 << 20, .total = 128 << 20}, 30s};
    std::shared_ptr<Waiting> waits = std::make_shared<Waiting>();
    std::shared_ptr<RepliesOwed> replies = std::make_shared<RepliesOwed>();

    // Lets any user connect: the scratch directory is otherwise its owner's alone.
    void open_to_everyone() const {
        std::filesystem::permissions(scratch.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
        std::filesystem::permissions(socket_path, std::filesystem::perms::all);
    }

    // The server on a task of its own, listening at socket_path.
    rt::JoinHandle<void> start_server() {
        auto router = std::make_shared<const Router>(router_with_waits(waits));
        return rt::spawn("uds-client-worker",
                         serve_uds(api::testing::listen_at(socket_path), router, token, limits, replies));
    }

    void serve(std::function<boost::asio::awaitable<void>(vz::http::UnixClient&)> body) {
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            auto server = start_server();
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

// What the HTTP client throws for a request cancelled while it waited.
boost::asio::awaitable<std::exception_ptr> cancelled_outbound_request() {
    vz::http::testing::TestServer<boost::asio::ip::tcp> silent(
        co_await boost::asio::this_coro::executor, {boost::asio::ip::make_address("127.0.0.1"), 0},
        [](const vz::http::testing::Seen&) { return vz::http::testing::Reply{.kind = vz::http::testing::Reply::Kind::Hang}; });
    auto failure = std::make_shared<std::exception_ptr>();
    auto request = [](std::string url, std::shared_ptr<std::exception_ptr> failure) -> boost::asio::awaitable<void> {
        try {
            co_await vz::http::shared_client().send({.url = std::move(url)});
        } catch (...) {
            *failure = std::current_exception();
            throw;
        }
    };
    const auto url = "http://127.0.0.1:" + std::to_string(silent.endpoint().port()) + "/";
    co_await rt::select_biased(request(url, failure), rt::sleep(50ms));
    co_return *failure;
}

// A handler whose request goes away while it awaits an outbound call ends as
// cancelled: it is neither answered nor logged as a failure.
TEST(Router, AHandlerCancelledDuringAnOutboundCallIsNoFailure) {
    rt::Runtime runtime;
    runtime.block_on([]() -> boost::asio::awaitable<void> {
        const auto failure = co_await cancelled_outbound_request();
        EXPECT_TRUE(failure);
        Router router;
        router.route("GET", "/outbound", [failure](ApiRequest&) -> boost::asio::awaitable<ApiResponse> {
            std::rethrow_exception(failure);
            co_return ApiResponse::empty(200);
        });
        std::exception_ptr thrown;
        try {
            const auto response = co_await router.handle(ApiRequest{.method = "GET", .path = "/outbound"});
            ADD_FAILURE() << "answered " << response.status;
        } catch (...) {
            thrown = std::current_exception();
        }
        EXPECT_TRUE(rt::is_cancellation(thrown));
        EXPECT_EQ(serve_failure_text(failure), std::nullopt);
    }());
}

// A failed system call on a connection is reported like any other failure,
// unless it tells that the peer went away.
TEST(ServeFailureText, AnOsErrorOfAPeerThatLeftIsNoFailure) {
    const auto text_of = [](int error) {
        try {
            throw_os_error(error, "the connection failed");
        } catch (...) {
            return serve_failure_text(std::current_exception());
        }
    };
    for (int left : {ECONNRESET, EPIPE, ENOTCONN}) EXPECT_EQ(text_of(left), std::nullopt) << left;
    const auto timed_out = text_of(ETIMEDOUT);
    ASSERT_TRUE(timed_out);
    EXPECT_NE(timed_out->find("the connection failed"), std::string::npos) << *timed_out;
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

// Reads the stream of /ticks on `fd` until at least `wanted` ticks came, the
// server closed it, or `limit` passed; how many came (one read may bring more
// than were wanted).
int ticks_within(int fd, int wanted, std::chrono::milliseconds limit) {
    timeval timeout{0, static_cast<suseconds_t>(limit.count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string seen;
    char buffer[256];
    int ticks = 0;
    while (ticks < wanted) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at; (at = seen.find("tick\n")) != std::string::npos; seen.erase(0, at + 5)) ++ticks;
    }
    return ticks;
}

TEST_F(Server, OnlyAHangUpEndsARequestWhosePeerIsAwaited) {
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        auto fd = api::testing::connect_to(socket_path);
        const std::string_view raw = "GET /ticks HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(::write(fd.get(), raw.data(), raw.size()), ssize_t(raw.size()));
        EXPECT_GE(ticks_within(fd.get(), 1, 3000ms), 1);
        // An urgent byte wakes the wait for the peer's leaving, as a hang-up
        // would; the reply goes on.
        EXPECT_EQ(::send(fd.get(), "!", 1, MSG_OOB), 1);
        EXPECT_GE(ticks_within(fd.get(), 5, 3000ms), 5);
        co_return;
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

TEST_F(Server, ConnectionsWithoutACompleteRequestHeadEndButStreamsGoOn) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    limits.request_head_timeout = 300ms;
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        const std::string silent[] = {
            "",
            "GET /query HTTP/1.1\r\nHost: x\r\n",
            "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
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
            co_await rt::test::wait_until([&] { return waits->abandoned >= expected; }, "the request abandoned");
            EXPECT_EQ(waits->abandoned, expected) << protocol;
            EXPECT_EQ(waits->waiting, 0) << protocol;
        }
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

// The stop's clock, moved by the test alone: each step of the stop comes when
// the test has seen what comes before it, however slow the machine.
class SteppedClock final : public StopClock {
public:
    rt::Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    boost::asio::awaitable<void> sleep_until(rt::Clock::time_point deadline) const override {
        for (;;) {
            const auto moved = moved_since(deadline);
            if (!moved) co_return;
            co_await moved->cancelled();
        }
    }
    // Whether something sleeps until `deadline` (from the clock's start).
    bool sleeping_until(rt::Duration deadline) const {
        std::lock_guard lock(mutex_);
        return sleeping_until_ == rt::Clock::time_point{} + deadline;
    }
    void advance(rt::Duration by) {
        rt::CancellationToken moved;
        {
            std::lock_guard lock(mutex_);
            now_ += by;
            moved = std::exchange(moved_, rt::CancellationToken());
        }
        moved.cancel();
    }

private:
    // What fires when the clock next moves; none once it is at `deadline`.
    std::optional<rt::CancellationToken> moved_since(rt::Clock::time_point deadline) const {
        std::lock_guard lock(mutex_);
        if (now_ >= deadline) return std::nullopt;
        sleeping_until_ = deadline;
        return moved_;
    }

    mutable std::mutex mutex_;
    rt::Clock::time_point now_{};
    mutable rt::Clock::time_point sleeping_until_{};
    rt::CancellationToken moved_;
};

const std::string kCutOff = "The daemon is stopping; it stopped the request before it was finished 503";

TEST_F(Server, AtTheStopEveryRequestReadIsAnsweredBeforeTheStopEnds) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    const auto clock = std::make_shared<SteppedClock>();
    replies = std::make_shared<RepliesOwed>(clock);
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        const std::vector<std::string> protocols = {"--http1.1", "--http2-prior-knowledge"};
        std::vector<rt::JoinHandle<std::string>> asked;
        for (const auto& protocol : protocols)
            for (const char* path : {"/slow", "/wait"})
                asked.push_back(rt::spawn("curl", api::testing::curl(socket_path, protocol + " -w ' %{http_code}' http://localhost" + path)));
        co_await rt::test::wait_until([&] { return waits->slow == 2 && waits->waiting == 2; }, "every handler running");
        // A request read once the stop has begun is not handed to its handler.
        replies->stop();
        for (const auto& protocol : protocols)
            EXPECT_EQ(co_await api::testing::curl(socket_path, protocol + " -w ' %{http_code}' http://localhost/slow"),
                      "The daemon is stopping; the request was not carried out 503")
                << protocol;
        EXPECT_EQ(waits->slow, 2);
        // The listener closes; the quick handlers end and are answered while
        // the stop waits for them.
        token.cancel();
        auto finished = rt::spawn("finish", replies->finish(clock->now() + 2s));
        for (std::size_t i = 0; i < asked.size(); i += 2)
            EXPECT_EQ(std::move(co_await asked[i].join()).get(), "done 200") << protocols[i / 2];
        EXPECT_EQ(waits->waiting, 2);
        // Those that would not end in time are cut off shortly before the
        // bound, and answered so; then the stop ends.
        co_await rt::test::wait_until([&] { return clock->sleeping_until(1s); }, "the stop waiting");
        clock->advance(1600ms);
        for (std::size_t i = 1; i < asked.size(); i += 2)
            EXPECT_EQ(std::move(co_await asked[i].join()).get(), kCutOff) << protocols[i / 2];
        (void)co_await finished.join();
        EXPECT_EQ(waits->abandoned, 2);
    });
    EXPECT_EQ(logs.count("ERROR"), 0u) << ::testing::PrintToString(logs.sink->records());
}

TEST_F(Server, AtTheStopAUsersHandlerIsCutOffSoonerThanRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    constexpr uid_t kNobody = 65534;
    const auto clock = std::make_shared<SteppedClock>();
    replies = std::make_shared<RepliesOwed>(clock);
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        open_to_everyone();
        const std::vector<std::string> protocols = {"--http1.1", "--http2-prior-knowledge"};
        std::vector<rt::JoinHandle<std::string>> users;
        std::vector<rt::JoinHandle<std::string>> roots;
        for (const auto& protocol : protocols) {
            const std::string ask = protocol + " -w ' %{http_code}' http://localhost/wait";
            users.push_back(rt::spawn("user", api::testing::curl(socket_path, ask, kNobody)));
            roots.push_back(rt::spawn("root", api::testing::curl(socket_path, ask)));
        }
        co_await rt::test::wait_until([&] { return waits->waiting == 4; }, "every handler running");
        token.cancel();
        auto finished = rt::spawn("finish", replies->finish(clock->now() + 4s));
        // The users' are answered a second into the stop; root's wait until
        // shortly before the bound.
        co_await rt::test::wait_until([&] { return clock->sleeping_until(1s); }, "the stop waiting for the users");
        clock->advance(1s);
        for (std::size_t i = 0; i < users.size(); ++i)
            EXPECT_EQ(std::move(co_await users[i].join()).get(), kCutOff) << protocols[i];
        EXPECT_EQ(waits->abandoned, 2);
        EXPECT_EQ(waits->waiting, 2);
        clock->advance(2600ms);
        for (std::size_t i = 0; i < roots.size(); ++i)
            EXPECT_EQ(std::move(co_await roots[i].join()).get(), kCutOff) << protocols[i];
        (void)co_await finished.join();
        EXPECT_EQ(waits->abandoned, 4);
    });
}

TEST_F(Server, PeersThatKeepTheirThreadBusyNeverDelayRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    constexpr uid_t kNobody = 65534;
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        open_to_everyone();
        // As many busy peers as the server has worker threads (all held up
        // behind the first on the peers' thread).
        std::vector<rt::JoinHandle<std::string>> peers;
        for (int i = 0; i < 2; ++i)
            peers.push_back(rt::spawn("peer", api::testing::curl(socket_path, "--max-time 15 http://localhost/busy", kNobody)));
        co_await rt::test::wait_until([&] { return waits->busy > 0; }, "a peer's handler busy");
        // Root is answered while the peers' handlers still hold their thread.
        auto reply = co_await rt::timeout(rt::test::kWaitLimit, client.send(request("GET", "/whoami")));
        EXPECT_EQ(reply.body, "root");
        waits->busy_released = true;
        for (auto& peer : peers) EXPECT_EQ((co_await peer.join()).value(), "user");
    });
}

// ---- HTTP/2 peers that do not read, or do not finish -------------------------

// A bare HTTP/2 client over blocking I/O: requests written by hand (HPACK
// literals without indexing), frames read as they come.
class H2Peer {
public:
    struct Frame {
        std::uint8_t type;
        std::uint8_t flags;
        std::int32_t stream;
        std::string payload;
    };

    // `window`: the initial flow-control window the server may fill per stream.
    H2Peer(const std::filesystem::path& path, std::uint32_t window) : fd_(api::testing::connect_to(path)) {
        std::string out(kHttp2Preface);
        std::string setting;
        put16(setting, 0x4);
        put32(setting, window);
        frame(out, 0x4, 0, 0, setting);
        send(out);
    }

    void request(std::int32_t stream, std::string_view method, std::string_view path, bool end_stream,
                 std::string_view content_type = {}) {
        std::string block;
        literal(block, 0x02, method);
        block += '\x86';  // :scheme http
        literal(block, 0x04, path);
        literal(block, 0x01, "x");
        if (!content_type.empty()) {
            block += "\x0f\x10";  // content-type, index 31
            value(block, content_type);
        }
        std::string out;
        frame(out, 0x1, 0x4 | (end_stream ? 0x1 : 0), stream, block);
        send(out);
        stream_window_[stream] = 65535;
    }

    // Lets the server send `increment` more bytes on `stream` (0: on the
    // connection).
    void grant(std::int32_t stream, std::uint32_t increment) {
        std::string payload;
        put32(payload, increment);
        std::string out;
        frame(out, 0x8, 0, stream, payload);
        send(out);
    }

    // Sends `body` within the server's flow-control windows.
    void data(std::int32_t stream, std::string_view body, bool end_stream) {
        do {
            const std::size_t n = std::min<std::size_t>({body.size(), 16384, std::size_t(std::max(0L, window_)),
                                                         std::size_t(std::max(0L, stream_window_[stream]))});
            if (n == 0 && !body.empty()) {
                ASSERT_TRUE(read_frame(3000ms)) << "no window update";
                continue;
            }
            std::string out;
            frame(out, 0x0, n == body.size() && end_stream ? 0x1 : 0, stream, body.substr(0, n));
            send(out);
            window_ -= long(n);
            stream_window_[stream] -= long(n);
            body.remove_prefix(n);
        } while (!body.empty());
    }

    // The next frame, or none when the connection ended or `limit` passed.
    // Settings are acknowledged and window updates counted on the way.
    std::optional<Frame> read_frame(std::chrono::milliseconds limit) {
        std::string header = read_exactly(9, limit);
        if (header.size() < 9) return std::nullopt;
        const auto byte = [&](int i) { return std::uint32_t(std::uint8_t(header[std::size_t(i)])); };
        Frame f{std::uint8_t(byte(3)), std::uint8_t(byte(4)),
                std::int32_t(((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)), {}};
        f.payload = read_exactly((byte(0) << 16) | (byte(1) << 8) | byte(2), limit);
        if (f.type == 0x4 && !(f.flags & 0x1)) {
            std::string ack;
            frame(ack, 0x4, 0x1, 0, "");
            send(ack);
        }
        if (f.type == 0x8 && f.payload.size() == 4) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
            const long increment = long(((p[0] & 0x7f) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
            (f.stream == 0 ? window_ : stream_window_[f.stream]) += increment;
        }
        if (f.type == 0x0) bodies[f.stream] += f.payload;
        return f;
    }

    // Reads until a frame matches `wanted` (true), or the connection ends or
    // `limit` passes (false).
    bool read_until(const std::function<bool(const Frame&)>& wanted, std::chrono::milliseconds limit) {
        const auto due = rt::Clock::now() + limit;
        while (rt::Clock::now() < due) {
            auto f = read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(due - rt::Clock::now()));
            if (!f) return false;
            if (wanted(*f)) return true;
        }
        return false;
    }

    // The DATA received per stream.
    std::map<std::int32_t, std::string> bodies;

    int fd() const { return fd_.get(); }

private:
    static void put16(std::string& out, std::uint32_t v) {
        out += char(v >> 8);
        out += char(v);
    }
    static void put32(std::string& out, std::uint32_t v) {
        put16(out, v >> 16);
        put16(out, v);
    }
    static void frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                      std::string_view payload) {
        out += char(payload.size() >> 16);
        put16(out, std::uint32_t(payload.size()));
        out += char(type);
        out += char(flags);
        put32(out, std::uint32_t(stream));
        out += payload;
    }
    static void value(std::string& out, std::string_view text) {
        out += char(text.size());  // short values only
        out += text;
    }
    static void literal(std::string& out, char name_index, std::string_view text) {
        out += name_index;
        value(out, text);
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // A server that has closed fails the write, rather than ending the test.
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(std::size_t(n));
        }
    }
    std::string read_exactly(std::size_t size, std::chrono::milliseconds limit) {
        std::string out;
        const auto due = rt::Clock::now() + limit;
        while (out.size() < size) {
            pollfd p{fd_.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - rt::Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            char buffer[16384];
            const ssize_t n = ::read(fd_.get(), buffer, std::min(sizeof buffer, size - out.size()));
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
        return out;
    }

    UniqueFd fd_;
    long window_ = 65535;
    std::map<std::int32_t, long> stream_window_;
};

// Waits until `done()` holds, for `limit` at most.
boost::asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
    for (auto due = rt::Clock::now() + limit; rt::Clock::now() < due; co_await rt::sleep(10ms))
        if (done()) co_return true;
    co_return done();
}

TEST_F(Server, Http2BodiesWaitForThePeersWindow) {
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        H2Peer peer(socket_path, 0);
        peer.request(1, "GET", "/counted", true);
        for (std::int32_t stream = 3; stream < 3 + 2 * 40; stream += 2) peer.request(stream, "GET", "/big", true);
        EXPECT_TRUE(co_await eventually([&] { return waits->pulled > 0 && waits->big > 0; }, 3000ms));
        // Given time, a server that holds everything for the peer would
        // have pulled the whole stream and made every reply.
        co_await rt::sleep(300ms);
        EXPECT_LE(waits->pulled, 2);
        EXPECT_LE(waits->big, 16);
    });
}

TEST_F(Server, Http2RequestsThatDoNotEndAreReset) {
    limits.request_head_timeout = 300ms;
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        H2Peer peer(socket_path, 65535);
        peer.request(1, "GET", "/ticks", true);
        peer.request(3, "POST", "/json", false, "application/json");
        peer.data(3, "{", false);
        EXPECT_TRUE(peer.read_until([](const H2Peer::Frame& f) { return f.type == 0x3 && f.stream == 3; }, 3000ms));
        co_return;
    });
}

// A reset that waits behind a reply the peer does not take holds up the
// resets of no later unfinished request.
TEST_F(Server, Http2UnfinishedRequestsAreResetWhileAnEarlierResetWaits) {
    limits.request_head_timeout = 3000ms;
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        H2Peer peer(socket_path, 4 * 1024 * 1024);
        peer.grant(0, 16 * 1024 * 1024);
        peer.request(1, "POST", "/json", false, "application/json");
        co_await rt::sleep(100ms);
        peer.request(3, "POST", "/json", false, "application/json");
        co_await rt::sleep(1400ms);
        peer.request(5, "GET", "/big", true);
        // Both requests come due while the reply fills the socket; the peer
        // reads it all as soon as both have been reset, long before it has
        // gone without taking any of it for the time-out.
        EXPECT_TRUE(co_await eventually(
            [&] { return logs.count("Resetting a stream whose request did not end in time") == 2; },
            30000ms));
        bool reset = false;
        EXPECT_TRUE(peer.read_until(
            [&](const H2Peer::Frame& f) {
                reset = reset || (f.type == 0x3 && f.stream == 3);
                return f.type == 0x0 && f.stream == 5 && (f.flags & 0x1);
            },
            3000ms));
        EXPECT_TRUE(reset);
    });
}

TEST_F(Server, Http2RequestBodiesHeldPerConnectionAreBounded) {
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        H2Peer peer(socket_path, 65535);
        const std::string body = std::string(kBodyLimit * 3 / 4, ' ') + R"({"names":[]})";
        for (std::int32_t stream : {1, 3, 5}) {
            peer.request(stream, "POST", "/json", false, "application/json");
            peer.data(stream, body, false);
        }
        for (std::int32_t stream : {1, 3, 5}) peer.data(stream, "", true);
        int ended = 0;
        EXPECT_TRUE(peer.read_until([&](const H2Peer::Frame& f) { return f.type == 0x0 && (f.flags & 0x1) && ++ended == 3; },
                                    5000ms));
        EXPECT_EQ(peer.bodies[1], "0");
        EXPECT_EQ(peer.bodies[3], "0");
        EXPECT_EQ(peer.bodies[5], "Failed to buffer the request body: length limit exceeded");
        co_return;
    });
}

// A peer that takes nothing of a reply it holds ends its connection a time-out
// after it last took some; an event stream it lags behind keeps it.
TEST_F(Server, Http2RepliesNotTakenInTimeEndTheConnectionButStreamsGoOn) {
    limits.request_head_timeout = 300ms;
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        H2Peer stalled(socket_path, 0);
        stalled.request(1, "GET", "/big", true);
        EXPECT_TRUE(closed_within(stalled.fd(), 3000ms));

        H2Peer lagging(socket_path, 0);
        lagging.request(1, "GET", "/ticks", true);
        co_await rt::sleep(1000ms);
        lagging.grant(1, 65535);
        EXPECT_TRUE(lagging.read_until([](const H2Peer::Frame& f) { return f.type == 0x0 && f.stream == 1; }, 3000ms));
        EXPECT_EQ((co_await client.send(request("GET", "/query"))).status, 200);
    });
}

// The daemon's end drops a connection whose writer waits on a peer that
// takes nothing: the parts of its connection that go after the rest find
// what they touch as they end still there.
TEST_F(Server, Http2ConnectionsDroppedWhileTheirWriterWaitsEndWhole) {
    std::vector<std::unique_ptr<H2Peer>> peers;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        start_server();
        for (int i = 0; i < 8; ++i) {
            auto& peer = *peers.emplace_back(std::make_unique<H2Peer>(socket_path, 16 * 1024 * 1024));
            peer.grant(0, 64 * 1024 * 1024);
            for (std::int32_t stream = 1; stream < 1 + 2 * 8; stream += 2) peer.request(stream, "GET", "/big", true);
        }
        // A reply fills a connection's socket: the writers wait.
        EXPECT_TRUE(co_await eventually([&] { return waits->big >= 8; }, 10000ms));
        co_await rt::sleep(300ms);
        rt::Handle::current().drop_spawned_tasks();
        co_await rt::sleep(300ms);
    }());
}

// ---- HTTP/2 at the stop ---------------------------------------------------------

// The GOAWAY that tells the peer of the stop while still taking the requests
// it has sent: the largest stream id, no error.
bool stop_notice(const H2Peer::Frame& f) {
    return f.type == 0x7 && f.payload.substr(0, 8) == std::string("\x7f\xff\xff\xff\0\0\0\0", 8);
}

// What an HTTP/2 peer saw of the stop, read as it comes.
struct StopSeen {
    bool notice = false;
    bool answered = false;
};

// Reads until the stop's GOAWAY and the end of the reply on stream 1 have
// come (3 s at most).
StopSeen read_stop(H2Peer& peer) {
    StopSeen seen;
    peer.read_until(
        [&](const H2Peer::Frame& f) {
            seen.notice = seen.notice || stop_notice(f);
            seen.answered = seen.answered || (f.type == 0x0 && f.stream == 1 && (f.flags & 0x1));
            return seen.notice && seen.answered;
        },
        3000ms);
    return seen;
}

// Waits until the server answers (its listener is taken over by then).
boost::asio::awaitable<void> until_answered(std::filesystem::path socket_path) {
    vz::http::UnixClient client(co_await boost::asio::this_coro::executor, socket_path);
    EXPECT_EQ((co_await client.send(request("GET", "/query"))).status, 200);
}

// The stop as the daemon makes it: no handler runs from now on, the listener
// closes, the replies owed are waited for within the bound, and then what
// still runs is dropped (the process ends).
boost::asio::awaitable<void> stop_as_the_daemon_does(std::shared_ptr<RepliesOwed> replies, rt::CancellationToken token,
                                                     rt::JoinHandle<void> server) {
    replies->stop();
    token.cancel();
    co_await replies->finish(rt::Clock::now() + 5s);
    (void)co_await server.join();
    rt::Handle::current().drop_spawned_tasks();
}

// A peer slow to read at the stop takes its answer, and acknowledges the
// server's settings as it does, after the reply has been written: the
// daemon's end waits until the peer has hung up, rather than closing the
// connection under it (a peer still sending finds it reset, and curl then
// reports a failure in place of the answer it had).
TEST_F(Server, Http2AtTheStopAConnectionLastsUntilItsPeerHasTakenItsAnswerAndLeft) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto server = start_server();
        co_await until_answered(socket_path);
        auto peer = std::make_unique<H2Peer>(socket_path, 65535);
        peer->request(1, "GET", "/query", true);
        auto [stopped, seen] = co_await rt::join(stop_as_the_daemon_does(replies, token, std::move(server)),
                                                 rt::spawn_blocking("peer", [&peer] {
                                                     std::this_thread::sleep_for(300ms);
                                                     const auto seen = read_stop(*peer);
                                                     peer.reset();
                                                     return seen;
                                                 }));
        EXPECT_TRUE(seen.notice);
        EXPECT_TRUE(seen.answered);
    }());
}

// A peer that sends its request only once it has the stop's GOAWAY still
// has it answered, that the daemon is stopping.
TEST_F(Server, Http2AtTheStopARequestSentAfterTheGoawayIsAnswered) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto server = start_server();
        co_await until_answered(socket_path);
        auto peer = std::make_unique<H2Peer>(socket_path, 65535);
        auto [stopped, seen] = co_await rt::join(stop_as_the_daemon_does(replies, token, std::move(server)),
                                                 rt::spawn_blocking("peer", [&peer] {
                                                     StopSeen seen;
                                                     seen.notice = peer->read_until(&stop_notice, 3000ms);
                                                     peer->request(1, "GET", "/query", true);
                                                     seen.answered = peer->read_until(
                                                         [](const H2Peer::Frame& f) {
                                                             return f.type == 0x0 && f.stream == 1 && (f.flags & 0x1);
                                                         },
                                                         3000ms);
                                                     const auto body = peer->bodies[1];
                                                     peer.reset();
                                                     EXPECT_EQ(body, "The daemon is stopping; the request was not carried out");
                                                     return seen;
                                                 }));
        EXPECT_TRUE(seen.notice);
        EXPECT_TRUE(seen.answered);
    }());
}

// A peer that neither reads nor hangs up holds the stop a moment only, and
// so does a connection with an event stream open, which the stop does not
// wait for at all.
TEST_F(Server, Http2AtTheStopPeersThatStayHoldItOnlyAMoment) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto server = start_server();
        co_await until_answered(socket_path);
        H2Peer idle(socket_path, 65535);
        idle.request(1, "GET", "/query", true);
        H2Peer streaming(socket_path, 65535);
        streaming.request(1, "GET", "/ticks", true);
        EXPECT_TRUE(streaming.read_until([](const H2Peer::Frame& f) { return f.type == 0x0 && f.stream == 1; }, 3000ms));
        const auto began = rt::Clock::now();
        co_await stop_as_the_daemon_does(replies, token, std::move(server));
        EXPECT_LT(rt::Clock::now() - began, 3s);
        // The idle peer's connection has ended (what it never read aside).
        pollfd hung_up{idle.fd(), POLLRDHUP, 0};
        EXPECT_EQ(::poll(&hung_up, 1, 3000), 1);
    }());
}

// ---- HTTP/1.1 limits and refusals ---------------------------------------------

TEST_F(Server, Http1RepliesNotTakenInTimeEndTheConnection) {
    limits.request_head_timeout = 300ms;
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        auto fd = api::testing::connect_to(socket_path);
        const std::string_view raw = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(::write(fd.get(), raw.data(), raw.size()), ssize_t(raw.size()));
        pollfd p{fd.get(), POLLRDHUP, 0};
        EXPECT_EQ(::poll(&p, 1, 3000), 1);
        EXPECT_TRUE(p.revents & (POLLHUP | POLLRDHUP));
        EXPECT_EQ((co_await client.send(request("GET", "/query"))).status, 200);
    });
}

TEST_F(Server, Http1RefusesATransferCodingThatDoesNotEndInChunked) {
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        const std::string reply = exchange(socket_path,
                                           "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                           "Transfer-Encoding: chunked, gzip\r\n\r\n"
                                           "GET /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
        co_return;
    });
}

TEST_F(Server, AllARequestStartsWorksForItsPeerUntilItEndsAlsoAfterAHangUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    constexpr uid_t kNobody = 65534;
    const std::vector<std::string> expected = {"abandoned:65534", "handler:65534", "task:65534"};
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        open_to_everyone();
        for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
            {
                std::lock_guard lock(waits->mutex);
                waits->owners.clear();
            }
            co_await api::testing::curl(socket_path, std::string(protocol) + " --max-time 0.3 http://localhost/owned",
                                        kNobody);
            EXPECT_TRUE(co_await eventually(
                [&] {
                    std::lock_guard lock(waits->mutex);
                    return waits->owners.size() == expected.size();
                },
                3000ms));
            std::lock_guard lock(waits->mutex);
            std::sort(waits->owners.begin(), waits->owners.end());
            EXPECT_EQ(waits->owners, expected) << protocol;
        }
    });
}

TEST_F(Server, EachHttp2RequestHasSpansOfItsOwn) {
    serve([&](vz::http::UnixClient&) -> boost::asio::awaitable<void> {
        H2Peer peer(socket_path, 65535);
        for (std::int32_t stream = 1; stream <= 7; stream += 2)
            peer.request(stream, "GET", "/spans?" + std::to_string(stream), true);
        int answered = 0;
        EXPECT_TRUE(peer.read_until([&](const H2Peer::Frame& f) { return f.type == 0x1 && ++answered == 4; }, 3000ms));
        co_return;
    });
    std::size_t lines = 0;
    for (const auto& record : logs.sink->records()) {
        if (record.find("inside the request's span") == std::string::npos) continue;
        ++lines;
        std::size_t spans = 0;
        for (auto at = record.find("spans_route"); at != std::string::npos; at = record.find("spans_route", at + 1))
            ++spans;
        EXPECT_EQ(spans, 1u) << record;
    }
    EXPECT_EQ(lines, 4u);
}

TEST_F(Server, FailuresAreLoggedAtABoundedRateAndResetTheirStream) {
    serve([&](vz::http::UnixClient& client) -> boost::asio::awaitable<void> {
        // Any exception ending a connection is logged, with the task's name.
        exchange(socket_path, "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(co_await eventually([&] { return logs.count("std::bad_alloc") == 1; }, 3000ms))
            << ::testing::PrintToString(logs.sink->records());
        EXPECT_EQ(logs.count("uds-client-worker/conn"), 1u) << ::testing::PrintToString(logs.sink->records());
        // Malformed requests in a row: the line above stands for them too
        // until its interval has passed.
        for (int i = 0; i < 20; ++i) exchange(socket_path, "\x01 / HTTP/1.1\r\n\r\n");
        EXPECT_EQ((co_await client.send(request("GET", "/query"))).status, 200);
        EXPECT_EQ(logs.count("failed to serve connection"), 1u) << ::testing::PrintToString(logs.sink->records());
        // Over HTTP/2 a failed responder resets its stream (INTERNAL_ERROR).
        H2Peer peer(socket_path, 65535);
        peer.request(1, "GET", "/throws", true);
        EXPECT_TRUE(peer.read_until(
            [](const H2Peer::Frame& f) { return f.type == 0x3 && f.stream == 1 && f.payload == std::string("\0\0\0\2", 4); },
            3000ms));
    });
}

}  // namespace
}  // namespace vz::api::http
