/*
 * Drives the HTTP client against servers on the loopback interface and compares what the caller
 * gets with what the server saw. A typical test starts a server whose handler picks the reply from
 * the request target, awaits send(), then checks the Response or the error type found in the
 * failure. Later tests hold transfers open with replies that hang, so that the counts of the
 * shared transfer thread stand still long enough to be compared with its limits. That thread
 * serves the whole process, so those tests must see their transfers end before they return.
 */
#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "http_client/curl_transfer_thread.hpp"
#include "http_client/errors.hpp"
#include "http_client/test_server.hpp"
#include "http_client/test_support.hpp"
#include "logging/task_context.hpp"
#include "runtime/select.hpp"
#include "runtime/task_executor.hpp"
#include "runtime/test_support.hpp"

namespace vz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::failure_of;
using testing::Reply;
using testing::run_coroutine;
using testing::Seen;
using TcpServer = testing::TestServer<asio::ip::tcp>;

// Port 0 lets the system pick a free port, so tests do not collide; the real number is read back
// from the server's endpoint.
asio::ip::tcp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// The server must already be bound, since its port goes into the text. An empty path gives the
// bare origin, which is the form the proxy test needs.
std::string url(const TcpServer& server, std::string_view path, std::string_view host = "127.0.0.1") {
    return fmt::format("http://{}:{}{}", host, server.endpoint().port(), path);
}

// Answers with 201 because a Reply has 200 unless told otherwise: a status that was made up rather
// than read from the wire would show.
Reply echo(const Seen& seen) {
    Reply reply;
    reply.status = 201;
    reply.headers = {{"X-Method", seen.method}, {"X-Target", seen.target}};
    reply.body = seen.body;
    return reply;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheResponse) {
    struct Case {
        std::string method;
        std::string body;
        Headers headers;
    };
    // The empty X-Empty value is a case of its own: libcurl leaves out a header given as a name
    // and a colon with nothing after it, so such a header needs its special form.
    const std::vector<Case> cases = {
        {"GET", "", {{"Accept", "application/json"}}},
        {"POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"X-Empty", ""}}},
        {"PUT", "plain", {{"Content-Type", "text/plain"}}},
        {"DELETE", "", {}},
    };
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), echo);
        Client client({.user_agent = "veltrane-zivi/3.20.0"});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method);
            Request request{.method = c.method, .url = url(server, "/path?q=1"), .headers = c.headers, .body = c.body};
            Response response = co_await client.send(request);
            EXPECT_EQ(response.status, 201);
            // The names are asked for in another letter case than the server sent them in, as
            // header names do not depend on case.
            EXPECT_EQ(response.headers.get("x-method"), c.method);
            EXPECT_EQ(response.headers.get("X-TARGET"), "/path?q=1");
            EXPECT_EQ(response.body, c.body);
            // Requests go out one at a time here, so the last one recorded is the one just
            // answered.
            const Seen& seen = server.seen().back();
            EXPECT_EQ(seen.body, c.body);
            EXPECT_EQ(seen.headers.get("User-Agent"), "veltrane-zivi/3.20.0");
            for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.headers.get(name), value) << name;
            // No content type is made up for a body that has none.
            if (!c.headers.contains("Content-Type")) {
                EXPECT_FALSE(seen.headers.contains("Content-Type"));
            }
            // libcurl may add "Expect: 100-continue" to a request with a body on its own, and then
            // holds the body back until the server reacts or a wait runs out.
            EXPECT_FALSE(seen.headers.contains("Expect"));
        }
    });
}

TEST(HttpClient, SendsNoUserAgentUnlessConfiguredAndARequestMayOverrideIt) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), echo);
        Client plain;
        Request anonymous{.url = url(server, "/")};
        co_await plain.send(anonymous);
        EXPECT_FALSE(server.seen().back().headers.contains("User-Agent"));
        Client named({.user_agent = "veltrane-zivi/3.20.0"});
        Request overriding{.url = url(server, "/")};
        // The configured agent has a version suffix and this one has none, so the comparison below
        // tells which of the two was sent.
        overriding.headers.add("User-Agent", "veltrane-zivi");
        co_await named.send(overriding);
        EXPECT_EQ(server.seen().back().headers.get("user-agent"), "veltrane-zivi");
    });
}

TEST(HttpClient, TimeOutIsTypedApartFromOtherTransportFailures) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // The reply comes after 5 s, later than the 2 s bound below, so an exchange that ends in
        // time was ended by a limit and not by the answer.
        TcpServer server(context.get_executor(), loopback(), [](const Seen&) { return Reply{.delay = 5s}; });
        Client client({.timeout = 10s});
        auto started = std::chrono::steady_clock::now();
        // The request's 150 ms must win over the client's 10 s; the upper bound of 2 s would fail
        // if the client's limit were the one applied.
        Request slow{.url = url(server, "/slow"), .timeout = 150ms};
        auto failure = co_await failure_of(client.send(slow));
        auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(failure && failure->find<TimeoutError>());
        EXPECT_LT(elapsed, 2s);
        // A failure before 150 ms would have some other cause than the time limit.
        EXPECT_GE(elapsed, 150ms);

        // The client's own limit applies to requests that set none.
        Client hasty({.timeout = 100ms});
        Request slow_by_default{.url = url(server, "/slow")};
        failure = co_await failure_of(hasty.send(slow_by_default));
        EXPECT_TRUE(failure && failure->find<TimeoutError>());

        // Nobody listens on the port of a closed server.
        std::string refused_url;
        {
            TcpServer closed(context.get_executor(), loopback(), echo);
            refused_url = url(closed, "/");
        }
        Request refused{.url = refused_url};
        failure = co_await failure_of(client.send(refused));
        EXPECT_TRUE(failure && failure->find<TransportError>());
        // Both checks are needed: callers tell a timeout from other transport failures by type, so
        // a refused connection must not carry a TimeoutError as well.
        EXPECT_FALSE(failure && failure->find<TimeoutError>());
    });
}

TEST(HttpClient, RefusesUnsafeRequestsBeforeSending) {
    // If one of these were sent to port 1, the likely outcome would be a TransportError; finding
    // InvalidRequestError shows that the check came first. The value with the NUL byte is built
    // with an explicit length of 3, since a plain literal would end at "a".
    const std::vector<Request> cases = {
        {.url = "http://127.0.0.1:1/", .headers = {{"X-Test", "a\r\nInjected: yes"}}},
        {.url = "http://127.0.0.1:1/", .headers = {{"X-Test", "a\nb"}}},
        {.url = "http://127.0.0.1:1/", .headers = {{"X-Test", std::string("a\0b", 3)}}},
        {.url = "http://127.0.0.1:1/", .headers = {{"X-Test\r\nInjected", "yes"}}},
        {.url = "http://127.0.0.1:1/", .headers = {{"", "yes"}}},
        {.method = "GET /x HTTP/1.1\r\n", .url = "http://127.0.0.1:1/"},
        {.url = "http://127.0.0.1:1/a b"},
        {.url = "http://127.0.0.1:1/a\r\nInjected: yes"},
    };
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        Client client;
        for (const auto& request : cases) {
            auto failure = co_await failure_of(client.send(request));
            EXPECT_TRUE(failure && failure->find<InvalidRequestError>()) << request.method << " " << request.url;
            // Secrets in a header value never reach the error text.
            if (failure) {
                EXPECT_EQ(failure->alternate().find("Injected: yes"), std::string::npos);
            }
        }
    });
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // Declared before the server, whose handler keeps a reference to it, and filled in once
        // the server has its port. The handler reads it only when a request arrives, which is
        // after that.
        std::string port;
        TcpServer server(context.get_executor(), loopback(), [&](const Seen& seen) {
            auto redirect = [](std::string location) { return Reply{.status = 302, .headers = {{"Location", location}}}; };
            if (seen.target == "/same") return redirect("/landing");
            if (seen.target == "/other") return redirect(fmt::format("http://localhost:{}/landing", port));
            if (seen.target == "/ftp") return redirect(fmt::format("ftp://127.0.0.1:{}/landing", port));
            if (seen.target == "/file") return redirect("file:///etc/passwd");
            if (seen.target == "/loop") return redirect("/loop");
            return Reply{.body = "landed"};
        });
        port = std::to_string(server.endpoint().port());
        Client client;
        Headers authorised;
        authorised.add("Authorization", "Bearer secret");

        // Without max_redirects the 302 itself is the response, and the server's count of one
        // request proves that the Location was not fetched.
        Request redirected{.url = url(server, "/same"), .headers = authorised};
        Response unfollowed = co_await client.send(redirected);
        EXPECT_EQ(unfollowed.status, 302);
        EXPECT_EQ(unfollowed.headers.get("location"), "/landing");
        EXPECT_EQ(server.seen().size(), 1u);

        // Following to the same host keeps the credential, unlike the change of host below.
        Request same_host{.url = url(server, "/same"), .headers = authorised, .max_redirects = 5};
        Response same = co_await client.send(same_host);
        EXPECT_EQ(same.status, 200);
        EXPECT_EQ(same.body, "landed");
        EXPECT_EQ(server.seen().back().headers.get("Authorization"), "Bearer secret");

        // 127.0.0.1 and localhost are two hosts: the credential stays behind.
        Request other_host{.url = url(server, "/other"), .headers = authorised, .max_redirects = 5};
        Response other = co_await client.send(other_host);
        EXPECT_EQ(other.body, "landed");
        // The Host header confirms that the request being looked at is the one that followed the
        // redirect, so the missing credential is not read off the wrong request.
        EXPECT_EQ(server.seen().back().headers.get("Host"), "localhost:" + port);
        EXPECT_FALSE(server.seen().back().headers.contains("Authorization"));

        // The first two lead to a scheme that may not be followed, while "/loop" points at itself
        // and ends only because the limit of 5 redirects is used up.
        for (const char* refused : {"/ftp", "/file", "/loop"}) {
            auto seen_before = server.seen().size();
            Request bad_target{.url = url(server, refused), .max_redirects = 5};
            auto failure = co_await failure_of(client.send(bad_target));
            EXPECT_TRUE(failure && failure->find<TransportError>()) << refused;
            // For a refused scheme one request arrives, the one answered with the redirect.
            // "/loop" is left out because each followed redirect adds another request.
            if (std::string_view(refused) != "/loop") {
                EXPECT_EQ(server.seen().size(), seen_before + 1) << refused;
            }
        }

        // Other schemes are refused from the start as well.
        Request file_url{.url = "file:///etc/passwd"};
        // The URL has no control characters, so the failure expected is a TransportError and not
        // the InvalidRequestError of the checks made before sending.
        auto failure = co_await failure_of(client.send(file_url));
        EXPECT_TRUE(failure && failure->find<TransportError>());
    });
}

TEST(HttpClient, EndsAnExchangeWhoseBodyPassesTheLimit) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // With a limit of 10, "/announced" has 11 bytes in one body and "/chunked" passes the
        // limit only with its second piece, 6 + 5 = 11. The last reply is 5 + 5 = 10, exactly the
        // limit, and must be accepted.
        TcpServer server(context.get_executor(), loopback(), [](const Seen& seen) {
            if (seen.target == "/announced") return Reply{.body = std::string(11, 'a')};
            if (seen.target == "/chunked") return Reply{.pieces = {"aaaaaa", "aaaaa"}};
            return Reply{.pieces = {"aaaaa", "aaaaa"}};
        });
        Client client;
        for (const char* target : {"/announced", "/chunked"}) {
            Request request{.url = url(server, target), .max_body_size = 10};
            auto failure = co_await failure_of(client.send(request));
            EXPECT_TRUE(failure && failure->find<TransportError>()) << target;
            // Both ways of passing the limit must give the same text, whether the excess is found
            // at the start or on the way.
            if (failure) EXPECT_EQ(failure->display(), "the response body is larger than 10 bytes") << target;
        }
        Request at_the_limit{.url = url(server, "/ten"), .max_body_size = 10};
        EXPECT_EQ((co_await client.send(at_the_limit)).body, std::string(10, 'a'));
    });
}

TEST(HttpClient, EndsAnExchangeThatStallsButNotOneThatMovesSlowly) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), [](const Seen& seen) {
            // The stalled reply pauses for 30 s after its first piece, far past the 10 s bound
            // below. The slow one has five gaps of 400 ms, each well under the stall limit of 1 s
            // though they add up to twice that.
            if (seen.target == "/stalled") return Reply{.pieces = {"half of it", "the rest"}, .piece_delay = 30s};
            return Reply{.pieces = {"a", "b", "c", "d", "e", "f"}, .piece_delay = 400ms};
        });
        Client client;
        auto started = std::chrono::steady_clock::now();
        Request stalled{.url = url(server, "/stalled"), .stall_limit = 1s};
        auto failure = co_await failure_of(client.send(stalled));
        EXPECT_TRUE(failure && failure->find<TimeoutError>());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Two seconds in all, but never a second without a byte.
        Request slow{.url = url(server, "/slow"), .stall_limit = 1s};
        EXPECT_EQ((co_await client.send(slow)).body, "abcdef");
    });
}

// Asks for "/<i>" and counts the answers that echo it.
asio::awaitable<void> fetch_own_target(const Client& client, const TcpServer& server, int i, std::atomic<int>& correct,
                                       std::function<void()> on_finished) {
    // The target doubles as the expected body, so an answer handed to the wrong request is not
    // counted as correct. The callback comes last: whoever sees the final count of finished
    // requests then also sees the final count of correct ones.
    auto target = fmt::format("/{}", i);
    Request numbered{.url = url(server, target)};
    Response response = co_await client.send(numbered);
    if (response.body == target) ++correct;
    on_finished();
}

TEST(HttpClient, GoesThroughTheConfiguredProxy) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer proxy(context.get_executor(), loopback(), [](const Seen&) { return Reply{.body = "proxied"}; });
        Client client({.proxy = url(proxy, "")});
        // The name is never resolved: the proxy gets the whole URL.
        Request request{.url = "http://service.invalid/token/status?x=1"};
        Response response = co_await client.send(request);
        EXPECT_EQ(response.body, "proxied");
        // A proxy for plain http is sent the absolute URL as the request target, where a direct
        // request carries only the path and query. That is how it learns the destination.
        EXPECT_EQ(proxy.seen().at(0).target, "http://service.invalid/token/status?x=1");
    });
}

// The parameter goes to run_coroutine as its last argument, the number of threads.
class ManyRequests : public ::testing::TestWithParam<int> {};

TEST_P(ManyRequests, RunConcurrently) {
    // Six at a time would still pass: nine rounds of 300 ms are 2.7 s. Five at a time need ten
    // rounds, 3 s, and fail the bound at the end, so the test does not depend on all 50 running
    // together.
    constexpr int count = 50;
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), [](const Seen& seen) {
            return Reply{.body = seen.target, .delay = 300ms};
        });
        Client client;
        std::atomic<int> finished = 0;
        std::atomic<int> correct = 0;
        auto executor = co_await asio::this_coro::executor;
        // Used as a signal and not as a clock: it never expires by itself, and cancelling it wakes
        // the coroutine that waits on it.
        asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            // The counters and the timer are captured by reference, so the test has to wait for
            // the last fetch before it leaves their scope.
            asio::co_spawn(context, fetch_own_target(client, server, i, correct, [&] {
                // Posted to the test coroutine's executor and not called in place: a timer object
                // may not be used from two threads at once, and a cancel made before the wait has
                // begun would wake nobody.
                if (++finished == count) asio::post(executor, [&] { all_done.cancel(); });
            }), asio::detached);
        }
        // Being cancelled is the normal end of this wait; as_tuple returns the error code where it
        // would otherwise be thrown.
        co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(correct, count);
        // One after the other they would take 15 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }, GetParam());
}

// With one thread the requests can overlap only if awaiting a response does not block it; with
// four, completions may arrive on different threads.
INSTANTIATE_TEST_SUITE_P(Threads, ManyRequests, ::testing::Values(1, 4));

TEST(HttpClient, CancellingTheAwaitingSideRemovesTheTransfer) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), [](const Seen& seen) {
            return seen.target == "/hang" ? Reply{.kind = Reply::Kind::Hang} : Reply{.body = "ok"};
        });
        Client client;
        Request hanging{.url = url(server, "/hang")};
        // The sleep wins after 200 ms, hence index 1, and the losing send() is cancelled. Its
        // cancellation slot, set when the transfer was started, tells the transfer thread to
        // cancel that transfer by its id.
        auto outcome = co_await rt::select_biased(client.send(hanging), testing::sleep_for(200ms));
        EXPECT_EQ(outcome.index(), 1u);
        // The connection is closed, not left to linger.
        co_await rt::test::wait_until([&] { return server.abandoned() > 0; }, "the connection to close");
        EXPECT_EQ(server.abandoned(), 1);
        Request afterwards{.url = url(server, "/")};
        // The same client must still work after one of its transfers was removed.
        Response after = co_await client.send(afterwards);
        EXPECT_EQ(after.body, "ok");
    });
}

// Linux lists one directory per thread of the process here, whoever created the thread.
std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(HttpClient, EveryClientSharesTheOneTransferThread) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), [](const Seen&) { return Reply{.body = "ok"}; });
        // The first request of the process starts the transfer thread.
        const Client first;
        co_await first.send(Request{.url = url(server, "/")});
        // Taken after the first request on purpose: taken earlier, the start of the transfer
        // thread would count as growth.
        const auto before = thread_count();
        std::vector<Client> clients;
        for (int i = 0; i < 16; ++i) clients.emplace_back();
        // Each client has to send something, because merely making one need not show whether it
        // would bring a thread of its own. Sixteen private threads would be plain to see in the
        // count.
        for (const auto& client : clients) EXPECT_EQ((co_await client.send(Request{.url = url(server, "/")})).body, "ok");
        EXPECT_EQ(thread_count(), before);
    });
}

// Waits until the transfer thread runs `running` transfers with `waiting` more
// waiting, and the running ones have reached `server`.
asio::awaitable<void> settled_at(const TcpServer& server,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's server, which it awaits this in
                                 std::size_t running, std::size_t waiting) {
    // The thread's counts change before the requests reach the server, so the two are waited for
    // one after the other. The closing check then catches a transfer too many. It compares with
    // everything the server has seen so far, so it holds only if earlier requests to that server
    // are still among the running ones.
    const auto& thread = detail::TransferThread::shared();
    co_await rt::test::wait_until(
        [&] {
            const auto counts = thread.counts();
            return counts.running == running && counts.waiting == waiting;
        },
        fmt::format("{} transfers to run and {} to wait", running, waiting));
    co_await rt::test::wait_until([&] { return server.seen().size() >= running; }, "the running transfers to arrive");
    EXPECT_EQ(server.seen().size(), running);
}

TEST(HttpClient, RunsABoundedNumberOfTransfersAtOnce) {
    constexpr std::size_t running = detail::TransferThread::kLimits.running;
    // Eight more than may run, so exactly eight are left waiting.
    constexpr std::size_t total = running + 8;
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), [](const Seen&) { return Reply{.kind = Reply::Kind::Hang}; });
        // Held in an optional so that the test can destroy the only copy at a chosen moment. A
        // pending send() refers to the client's state only weakly, so reset() really ends it, and
        // its destructor cancels its transfers.
        std::optional<Client> client(std::in_place);
        std::size_t cancelled = 0;
        for (std::size_t i = 0; i < total; ++i) {
            asio::co_spawn(context, [&]() -> asio::awaitable<void> {
                auto failure = co_await failure_of(client->send(Request{.url = url(server, "/hang")}));
                // Cancellation is reported as a system_error carrying operation_aborted, so other
                // kinds of failure are not counted and the final wait would not be met.
                if (failure && failure->find<boost::system::system_error>()) ++cancelled;
            }, asio::detached);
        }
        co_await settled_at(server, running, total - running);
        // Its time limit passes while it waits its turn.
        auto waited = co_await failure_of(client->send(Request{.url = url(server, "/hang"), .timeout = 100ms}));
        // The 100 ms run from when the transfer is handed over and not from when it starts: with
        // the running places taken by replies that hang, it would otherwise never time out.
        EXPECT_TRUE(waited && waited->find<TimeoutError>());
        // The waiting ones end with the running ones when the client goes.
        client.reset();
        co_await rt::test::wait_until([&] { return cancelled == total; }, "every transfer to end as cancelled");
        // Still only the first ones: neither the timed-out request nor a waiting one slipped
        // through to the server while the running ones were being cancelled.
        EXPECT_EQ(server.seen().size(), running);
    });
}

TEST(HttpClient, UsersTransfersShareWhatIsLeftAndNeverDelayTheOthers) {
    using Thread = detail::TransferThread;
    // Must stay above the limit per user, and four times this above the limit for users together.
    // The numbers of waiting transfers below are unsigned differences and would wrap otherwise.
    constexpr std::size_t per_user = 10;
    const std::vector<uid_t> users{65534, 1000, 1001, 1002};
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), loopback(), [](const Seen& seen) {
            return seen.target == "/hang" ? Reply{.kind = Reply::Kind::Hang} : Reply{.body = "ok"};
        });
        std::optional<Client> client(std::in_place);
        std::size_t cancelled = 0;
        auto hang_for = [&](uid_t user) {
            for (std::size_t i = 0; i < per_user; ++i) {
                // Sent by a task that works for the user.
                const auto task = std::make_shared<const rt::detail::TaskLocal>("user", log::fork_task_context_for(user));
                // The executor carries the task's context along. When the transfer is started, the
                // client reads the user from that context and files the transfer under that user's
                // share.
                asio::co_spawn(rt::TaskExecutor(context.get_executor(), task), [&]() -> asio::awaitable<void> {
                    Request request{.url = url(server, "/hang")};
                    auto failure = co_await failure_of(client->send(std::move(request)));
                    if (failure && failure->find<boost::system::system_error>()) ++cancelled;
                }, asio::detached);
            }
        };
        hang_for(users[0]);
        // One user alone stops at the limit per user, although places for users may still be free.
        co_await settled_at(server, Thread::kLimits.per_user, per_user - Thread::kLimits.per_user);
        for (std::size_t i = 1; i < users.size(); ++i) hang_for(users[i]);
        // Now the limit for users together decides: of 40 transfers, users_running run and the
        // rest wait. For that number to be reached, the four users' own limits must add up to at
        // least as much.
        co_await settled_at(server, Thread::kLimits.users_running,
                            users.size() * per_user - Thread::kLimits.users_running);
        // The daemon's own request starts at once.
        Response own = co_await client->send(Request{.url = url(server, "/"), .timeout = 2000ms});
        EXPECT_EQ(own.body, "ok");
        client.reset();
        // Waiting for 40 cancellations also keeps alive the locals that the spawned coroutines
        // refer to, until the last of them is done.
        co_await rt::test::wait_until([&] { return cancelled == users.size() * per_user; },
                                      "every transfer to end as cancelled");
    });
}

TEST(HttpClient, BodiesAreBoundedByDefaultAndAnUnreadReplyIsNotRead) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // One byte over the default limit, the smallest body that must be refused. It outlives the
        // server, whose handler refers to it.
        const std::string huge(kDefaultBodyLimit + 1, 'x');
        TcpServer server(context.get_executor(), loopback(), [&](const Seen&) { return Reply{.status = 500, .body = huge}; });
        Client client;
        auto failure = co_await failure_of(client.send(Request{.url = url(server, "/")}));
        EXPECT_TRUE(failure && failure->find<TransportError>());
        // The same oversized body no longer matters: once the client has chosen to skip the body,
        // a transfer that libcurl reports as failed still counts as a response, with its status
        // kept and its body empty.
        Response unread = co_await client.send(Request{.url = url(server, "/"), .read_body = false});
        EXPECT_EQ(unread.status, 500);
        EXPECT_EQ(unread.body, "");
    });
}

TEST(StatusError, ItsMessageShowsOnlyTheStartOfALongBody) {
    const StatusError error(500, std::string(1024 * 1024, 'x'));
    // The extra 100 leave room for the words around the excerpt; the full megabyte stays available
    // through body().
    EXPECT_LT(std::string_view(error.what()).size(), kBodyExcerptLimit + 100);
    EXPECT_EQ(error.body().size(), 1024u * 1024);
    EXPECT_EQ(body_excerpt("short"), "short");
    // One byte past the limit is enough to be cut. The note gives the full length, 4097, which
    // also pins the limit itself at 4096.
    EXPECT_EQ(body_excerpt(std::string(kBodyExcerptLimit + 1, 'y')),
              std::string(kBodyExcerptLimit, 'y') + "… (4097 bytes in all)");
}

}  // namespace
}  // namespace vz::http
