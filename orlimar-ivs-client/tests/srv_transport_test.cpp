/*
 * Exercises the HTTP transport against a loopback server, checking when bodies are compressed and
 * how replies turn into results. recording_server notes a request in a Log before answering it,
 * and transport_to builds a transport that ends up at that server. The tests act on the transport,
 * then call Log::take to see what arrived since the previous take. Compression is state kept by
 * the transport: a fresh one sends zstd, a 415 turns it off, and a check-in reply sets it from the
 * server's list.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "error/error.hpp"
#include "http_client/test_server.hpp"
#include "orlimar_ivs/transport.hpp"
#include "runtime/test_support.hpp"
#include "doubles.hpp"

namespace orlimar_ivs {
namespace {

using test::event_named;

namespace asio = boost::asio;
using vz::http::testing::Reply;
using vz::http::testing::Seen;
using Server = vz::http::testing::TestServer<asio::ip::tcp>;

// Depends on the frame recording its content size, because that number sizes the output buffer and
// is then compared with the count of bytes actually decompressed.
std::string decompress(const std::string& frame) {
    const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(size));
    std::string out(size, '\0');
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), size);
    return out;
}

// What the service saw, in order, shared with its handler.
struct Log {
    std::mutex mutex;
    std::vector<Seen> seen;
    // Hands over the recorded requests and leaves the list empty, so the next call returns only
    // later ones. It takes the same mutex as the handler that appends.
    std::vector<Seen> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

// A transport whose SRV lookup finds nothing (its only name server refuses),
// so every request goes to the fallback, the loopback server.
std::shared_ptr<SrvHttpTransport> transport_to(const Server& server) {
    orlimar_srv::ResolverSettings resolver;
    resolver.resolv_conf = "/nonexistent/resolv.conf";
    resolver.preset_servers = {"127.0.0.1:1"};
    // The port comes from the running server, since recording_server binds port 0 and the system
    // picks a free one.
    SrvBackend backend{"_orlimar_ivs._tcp.example.test.",
                       "http://127.0.0.1:" + std::to_string(server.endpoint().port()),
                       {".example.test."}};
    return SrvHttpTransport::create(backend, std::chrono::seconds(5), std::nullopt, std::nullopt, resolver);
}

// A missing header gives an empty optional, which does not equal "zstd", so a plain request yields
// false.
bool zstd_body(const Seen& seen) { return seen.headers.get("Content-Encoding") == std::optional<std::string_view>("zstd"); }

// A loopback service that notes each request in `log` and answers with `answer`.
boost::asio::awaitable<std::unique_ptr<Server>> recording_server(std::shared_ptr<Log> log,
                                                                 std::function<Reply(const Seen&)> answer) {
    co_return std::make_unique<Server>(co_await asio::this_coro::executor,
                                       asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0},
                                       [log, answer](const Seen& seen) {
                                           {
                                               // The inner block releases the lock before answer
                                               // runs, so the callback is not called with the log
                                               // locked.
                                               std::lock_guard lock(log->mutex);
                                               log->seen.push_back(seen);
                                           }
                                           return answer(seen);
                                       });
}

// One submit call covers both requests: the compressed batch is answered with 415, the transport
// switches zstd off, and the same batch goes out again as plain JSON without an error reaching the
// caller.
TEST(SrvHttpTransportTest, A415WithdrawsZstdUntilACheckinOffersItAgain) {
    auto log = std::make_shared<Log>();
    // The coroutine reaches its captures through the lambda object. That temporary lives until the
    // whole run call has returned, so the references stay valid across suspensions.
    vz::rt::test::run([&]() -> asio::awaitable<void> {
        auto server = co_await recording_server(log, [](const Seen& seen) {
            Reply reply;
            // Only compressed batches are refused, which lets the plain retry succeed.
            if (zstd_body(seen) && seen.target == "/events/batch") reply.status = 415;
            if (seen.target == "/check-in") {
                reply.status = 500;
                reply.body = R"({"options":{},"server_options":{"compression_algorithms":["zstd"]}})";
            }
            return reply;
        });
        auto transport = transport_to(*server);
        EventBuffer events;
        events.push_back(written_event(*event_named("a")));
        Batch batch{"2025-01-01T10:00:00+00:00", events};
        co_await transport->submit(batch);
        auto seen = log->take();
        EXPECT_EQ(seen.size(), 2u);
        // The ASSERT macros contain a plain return, which a coroutine may not use, so the size is
        // checked again by hand before indexing.
        if (seen.size() != 2) co_return;
        EXPECT_TRUE(zstd_body(seen[0]));
        EXPECT_EQ(seen[0].headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
        EXPECT_EQ(decompress(seen[0].body), batch_text(batch));
        EXPECT_FALSE(zstd_body(seen[1]));
        EXPECT_EQ(seen[1].body, batch_text(batch));
        EXPECT_FALSE(transport->compression().zstd);

        // A check-in (answered 500 with a valid reply) goes uncompressed and
        // brings zstd back.
        Transports shared(transport);
        // Copies of Transports share the underlying transport: the reply received through the
        // clone changes the compression state read from the original below.
        Transports clone = shared;
        co_await clone.checkin(Json{{"b", 1}, {"a", 2}});
        seen = log->take();
        EXPECT_EQ(seen.size(), 1u);
        if (seen.size() != 1) co_return;
        EXPECT_FALSE(zstd_body(seen[0]));
        EXPECT_EQ(seen[0].body, R"({"a":2,"b":1})");
        EXPECT_TRUE(transport->compression().zstd);
    }());
}

// A 415 is retried once without compression, and a second 415 ends in an error after two requests.
// A 500 is not retried, and a 204 with no body counts as success.
TEST(SrvHttpTransportTest, OutcomesOfOneRequest) {
    struct Case {
        const char* name;
        std::function<Reply(const Seen&)> answer;
        const char* error;  // nullptr: success
        std::size_t requests;
    };
    const Case cases[] = {
        {"415 to both", [](const Seen&) { return Reply{.status = 415}; },
         "The server has rejected all of our compression modes", 2},
        {"204", [](const Seen&) { return Reply{.status = 204}; }, nullptr, 1},
        {"500", [](const Seen&) { return Reply{.status = 500}; }, "Error with our request: Response { url: ", 1},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<Log>();
        vz::rt::test::run([&]() -> asio::awaitable<void> {
            auto server = co_await recording_server(log, c.answer);
            auto transport = transport_to(*server);
            EventBuffer events;
            // The batch holds no events, yet submit still sends it, as the request counts show.
            Batch batch{"t", events};
            try {
                co_await transport->submit(batch);
                EXPECT_EQ(c.error, nullptr) << c.name;
            } catch (const vz::Error& e) {
                EXPECT_NE(c.error, nullptr) << c.name << ": " << e.display();
                // Only the start is compared because the text goes on with the URL, whose port
                // changes from run to run. The null check comes first so that an unexpected error
                // in a success case does not reach starts_with.
                EXPECT_TRUE(c.error && e.display().starts_with(c.error)) << e.display();
            }
            EXPECT_EQ(log->take().size(), c.requests) << c.name;
        }());
    }
}

// The first check-in goes out compressed because the transport is fresh. Its reply lists identity
// alone, so zstd is off by the second check-in although no request was refused.
TEST(SrvHttpTransportTest, AnIdentityOnlyReplyStopsCompressionWithoutA415) {
    auto log = std::make_shared<Log>();
    vz::rt::test::run([&]() -> asio::awaitable<void> {
        auto server = co_await recording_server(log, [](const Seen&) {
            Reply reply;
            reply.body = R"({"options":{},"server_options":{"compression_algorithms":["identity"]}})";
            return reply;
        });
        auto transport = transport_to(*server);
        co_await transport->checkin(Json::object());
        // Taking the log here also empties it, which is why the second check-in is expected to be
        // the single entry afterwards.
        EXPECT_TRUE(zstd_body(log->take().at(0)));
        co_await transport->checkin(Json::object());
        auto seen = log->take();
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen.empty() || zstd_body(seen[0]));
    }());
}

// The service name and the suffixes end in a dot, the absolute form of a DNS name, while the
// fallback is an ordinary URL with a scheme.
TEST(SrvHttpTransportTest, DefaultBackend) {
    auto backend = default_transport_backend();
    EXPECT_EQ(backend.srv_name, "_orlimar_ivs._tcp.install.veltrane.systems.");
    EXPECT_EQ(backend.fallback, "https://install.veltrane.systems");
    EXPECT_EQ(backend.allowed_suffixes,
              (std::vector<std::string>{".install.veltrane.systems.", ".install.veltrane.dev."}));
}

}  // namespace
}  // namespace orlimar_ivs
