/*
 * Runs the client against a small HTTP server on a socket in a scratch directory, both on one
 * io_context. In most tests a handler picks the reply (an answer, a hang, a close or timed
 * pieces), the client sends requests, and the outcome is compared with the expected response or
 * error type. Failures are gathered as values by failure_of, so one coroutine can check several in
 * a row. The server records requests in order of arrival, so a test reads seen() only after the
 * exchange that fills it.
 */
#include "http_client/unix_client.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "http_client/errors.hpp"
#include "error/test_support.hpp"
#include "http_client/test_server.hpp"
#include "http_client/test_support.hpp"
#include "util/scratch_dir.hpp"

namespace vz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::failure_of;
using testing::Reply;
using testing::run_coroutine;
using testing::Seen;
using UnixServer = testing::TestServer<asio::local::stream_protocol>;

class UnixClientTest : public ::testing::Test {
protected:

    std::filesystem::path socket_path() const { return directory_ / "api.socket"; }
    asio::local::stream_protocol::endpoint endpoint() const { return {socket_path().string()}; }

    vz::test::ScratchDir scratch_{"vz-http"};
    // Taken from `scratch_`, which therefore has to be declared first; socket_path() and
    // endpoint() both build on it.
    const std::filesystem::path directory_ = scratch_.path();
};

TEST_F(UnixClientTest, SendsTheRequestAndReadsTheReply) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        UnixServer server(context.get_executor(), endpoint(), [](const Seen& seen) {
            // Echoing the body back lets the check on the response also prove that the request
            // body reached the server.
            return Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{\"echo\":\"" + seen.body + "\"}"};
        });
        UnixClient client(context.get_executor(), socket_path());
        UnixRequest request{.method = "POST", .target = "/info?fresh=true", .body = "hi"};
        request.headers.add("Content-Type", "application/json");
        Response response = co_await client.send(request, deadline_after(5s));
        EXPECT_EQ(response.status, 200);
        // The server sent "Content-Type"; asking in lower case checks that the lookup ignores
        // case.
        EXPECT_EQ(response.headers.get("content-type"), "application/json");
        EXPECT_EQ(response.body, R"({"echo":"hi"})");
        EXPECT_NO_THROW(ensure_success(response));
        // Refers into the server's vector, which may reallocate when the next request is recorded,
        // so it is not used after the second send.
        const Seen& seen = server.seen().at(0);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/info?fresh=true");
        // The request set no Host, so this is the one the client adds.
        EXPECT_EQ(seen.headers.get("Host"), "localhost");
        EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");

        // A GET carries its headers and no body.
        UnixRequest get{.target = "/status"};
        get.headers.add("Content-Type", "application/json");
        // Without a deadline argument the exchange has no time limit.
        co_await client.send(get);
        EXPECT_EQ(server.seen().at(1).method, "GET");
        EXPECT_EQ(server.seen().at(1).body, "");
    });
}

TEST_F(UnixClientTest, AReplyToHeadHasNoBody) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // The head announces nine bytes; after a HEAD they are not the reply's.
        UnixServer server(context.get_executor(), endpoint(), [](const Seen&) {
            return Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "123456789"};
        });
        UnixClient client(context.get_executor(), socket_path());
        UnixRequest head{.method = "HEAD", .target = "/info"};
        Response response = co_await client.send(head, deadline_after(5s));
        EXPECT_EQ(response.status, 200);
        // The server derives this length from its nine-byte body, and it must reach the caller
        // although the body does not.
        EXPECT_EQ(response.headers.get("content-length"), "9");
        // The test server writes its body even after a HEAD, so a client that did not skip it
        // would return "123456789" here.
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(server.seen().at(0).method, "HEAD");
    });
}

TEST_F(UnixClientTest, StatusOutsideSuccessGivesTheStatusAndTheBody) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // The byte 0xFF is not valid UTF-8 and must appear as the replacement character, EF BF BD. An
    // empty body still leaves "reply: " in the text, 599 has no standard name, and the redirect
    // 302 counts as a failure like the rest.
    const std::vector<Case> cases = {
        {404, "no such route", "HTTP status code 404 Not Found, reply: no such route"},
        {500, "bad \xff byte", "HTTP status code 500 Internal Server Error, reply: bad \xEF\xBF\xBD byte"},
        {400, "", "HTTP status code 400 Bad Request, reply: "},
        {599, "x", "HTTP status code 599 <unknown status code>, reply: x"},
        {302, "moved", "HTTP status code 302 Found, reply: moved"},
    };
    for (const auto& c : cases) {
        try {
            ensure_success(Response{.status = c.status, .body = c.body});
            // Reached only when ensure_success() returned instead of throwing.
            ADD_FAILURE() << c.status << " passed";
        } catch (const Error& e) {
            const auto* status = e.find<StatusError>();
            // Has to stop the test on null, since the next line dereferences the pointer.
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->status(), c.status);
            EXPECT_EQ(e.display(), c.text);
        }
    }
    // 200 and 299 are the two ends of the accepted range.
    for (int success : {200, 204, 299}) EXPECT_NO_THROW(ensure_success(Response{.status = success}));
}

TEST_F(UnixClientTest, TheDeadlineCoversAServerThatNeverAnswers) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        UnixServer server(context.get_executor(), endpoint(), [](const Seen&) { return Reply{.kind = Reply::Kind::Hang}; });
        UnixClient client(context.get_executor(), socket_path());
        auto started = std::chrono::steady_clock::now();
        UnixRequest request{.target = "/info"};
        // Connecting and sending succeed against this server, so the time runs out while the
        // client waits for the reply head.
        auto failure = co_await failure_of(client.send(request, deadline_after(150ms)));
        auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(failure && failure->find<DeadlineError>());
        // ASSERT macros contain a plain return, which a coroutine may not use, so an `if` guards
        // the access instead.
        if (failure) {
            EXPECT_EQ(failure->display(), "deadline has elapsed");
        }
        // `started` is taken before deadline_after() reads the clock, so a timeout at the deadline
        // cannot measure less than 150 ms. The upper bound is loose to allow for a slow machine.
        EXPECT_GE(elapsed, 150ms);
        EXPECT_LT(elapsed, 2s);
    });
}

TEST_F(UnixClientTest, BodyArrivesPieceByPieceUnderTheSameDeadline) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        UnixServer server(context.get_executor(), endpoint(), [](const Seen& seen) {
            // The 200 ms gap keeps the two events from arriving together, so each read_some()
            // below returns exactly one of them.
            if (seen.target == "/events") return Reply{.pieces = {"data: one\n\n", "data: two\n\n"}, .piece_delay = 200ms};
            return Reply{.pieces = {"first", "never"}, .piece_delay = 10s};
        });
        UnixClient client(context.get_executor(), socket_path());

        UnixRequest events{.target = "/events"};
        UnixReply reply = co_await client.request(events);
        EXPECT_EQ(reply.status(), 200);
        EXPECT_EQ(co_await reply.read_some(), "data: one\n\n");
        EXPECT_EQ(co_await reply.read_some(), "data: two\n\n");
        // This read meets only the closing zero-length chunk, which carries no body bytes, and so
        // reports the end.
        EXPECT_EQ(co_await reply.read_some(), std::nullopt);

        // A piece is handed over as it comes, not when the next one does (ten
        // seconds later).
        UnixRequest early{.target = "/early"};
        UnixReply piece = co_await client.request(early);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await piece.read_some(), "first");
        // Five seconds lies well below the ten-second gap: a client that held "first" back until
        // "never" came would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

        // The head arrives in time; the rest of the body does not.
        UnixRequest stalled{.target = "/stalled"};
        // The one second starts before connecting and also covers both reads below. "never" would
        // come only after ten seconds, so read_to_end() is still waiting when the deadline passes.
        UnixReply partial = co_await client.request(stalled, deadline_after(1s));
        EXPECT_EQ(co_await partial.read_some(), "first");
        auto failure = co_await failure_of(partial.read_to_end());
        EXPECT_TRUE(failure && failure->find<DeadlineError>());
    });
}

TEST_F(UnixClientTest, TransportFailuresAreNotDeadlines) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        // The server is created further down, so the first send finds no socket file at this path.
        UnixClient client(context.get_executor(), socket_path());
        UnixRequest request{.target = "/info"};

        // No socket file at all: fails at once, not at the deadline.
        auto started = std::chrono::steady_clock::now();
        auto failure = co_await failure_of(client.send(request, deadline_after(5s)));
        EXPECT_TRUE(failure && failure->find<TransportError>());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

        // A server that closes the connection without answering.
        UnixServer server(context.get_executor(), endpoint(), [](const Seen&) { return Reply{.kind = Reply::Kind::Close}; });
        // The server reads the request before it closes, so the client fails while reading the
        // reply head, and that must not be reported as a passed deadline.
        failure = co_await failure_of(client.send(request, deadline_after(5s)));
        EXPECT_TRUE(failure && failure->find<TransportError>());
        EXPECT_FALSE(failure && failure->find<DeadlineError>());

        // Header injection is refused before connecting.
        UnixRequest injected{.target = "/info"};
        // CR and LF are control characters, so check_headers() refuses the value.
        injected.headers.add("X-Test", "a\r\nInjected: yes");
        failure = co_await failure_of(client.send(injected));
        EXPECT_TRUE(failure && failure->find<InvalidRequestError>());
        // Refused by check_target(), for its space as well as for the line break.
        UnixRequest bad_target{.target = "/info HTTP/1.1\r\nX: y"};
        failure = co_await failure_of(client.send(bad_target));
        EXPECT_TRUE(failure && failure->find<InvalidRequestError>());
        // Only the request that was closed without an answer is recorded; the two refused ones
        // never reached the server.
        EXPECT_EQ(server.seen().size(), 1u);
    });
}

TEST(Deadline, AnUnrepresentableMomentMeansNoDeadline) {
    // Adding the largest duration to the present would overflow, so the result has to be none
    // rather than a wrapped moment in the past.
    EXPECT_EQ(deadline_after(std::chrono::steady_clock::duration::max()), std::nullopt);
    auto soon = deadline_after(1s);
    ASSERT_TRUE(soon.has_value());
    EXPECT_GT(*soon, std::chrono::steady_clock::now());
}

TEST_F(UnixClientTest, ReadingToTheEndStopsAtTheLimit) {
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        UnixServer server(context.get_executor(), endpoint(), [](const Seen&) {
            // Six and five bytes make 11, one more than the first limit and exactly the second.
            // The outcome is the same if both pieces arrive in one read.
            return Reply{.pieces = {"aaaaaa", "aaaaa"}};
        });
        UnixClient client(context.get_executor(), socket_path());
        for (std::size_t limit : {10u, 11u}) {
            auto reply = co_await client.request(UnixRequest{.target = "/events/recent"}, deadline_after(5s));
            auto failure = co_await failure_of(reply.read_to_end(limit));
            // A body of exactly `limit` bytes is accepted; the failure starts one byte above it.
            EXPECT_EQ(failure.has_value(), limit == 10) << limit;
            if (failure) EXPECT_EQ(failure->display(), "the reply body is larger than 10 bytes");
        }
    });
}

TEST(HttpErrors, AreTypedErrorReports) {
    EXPECT_TRUE(vz::test::is_in_error_family(InvalidRequestError("the header name is empty")));
    EXPECT_TRUE(vz::test::is_in_error_family(TransportError("connection refused")));
    // UnixClient does not throw this type: its own time limit ends in a DeadlineError.
    EXPECT_TRUE(vz::test::is_in_error_family(TimeoutError("the request timed out")));
    EXPECT_TRUE(vz::test::is_in_error_family(DeadlineError()));
    EXPECT_TRUE(vz::test::is_in_error_family(StatusError(404, "gone")));
}

}  // namespace
}  // namespace vz::http
