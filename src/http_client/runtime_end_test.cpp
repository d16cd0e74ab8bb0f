// Transfers awaited by the tasks of a runtime end with that runtime: nothing
// they hold (the awaiting task's frame, its executor) is touched once the
// runtime has gone, even when the server lets go of them only later.

#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "http_client/test_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"

namespace vz::http {
namespace {

namespace asio = boost::asio;
using testing::Reply;
using testing::Seen;
using TcpServer = testing::TestServer<asio::ip::tcp>;

// A server on a thread of its own, so that it outlives the runtimes under test.
class ServerThread {
public:
    explicit ServerThread(TcpServer::Handler handler)
        : server_(context_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler)),
          thread_([this] { context_.run(); }) {}
    // Closes every connection the server still holds.
    ~ServerThread() {
        context_.stop();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/", server_.endpoint().port()); }

private:
    asio::io_context context_;
    TcpServer server_;
    std::thread thread_;
};

TEST(HttpClient, TheEndOfARuntimeEndsTheTransfersItsTasksAwait) {
    constexpr int rounds = 6;
    constexpr int transfers = 4;
    std::atomic<int> received{0};
    {
        ServerThread silent([&received](const Seen&) {
            ++received;
            return Reply{.kind = Reply::Kind::Hang};
        });
        for (int round = 0; round < rounds; ++round) {
            rt::Runtime runtime;
            runtime.block_on([](std::string url, std::atomic<int>& received, int expected) -> asio::awaitable<void> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the test's counter, which outlives every runtime
                for (int i = 0; i < transfers; ++i) {
                    rt::spawn("fetch", [](std::string url) -> asio::awaitable<void> {
                        co_await shared_client().send(Request{.url = url});
                    }(url));
                }
                co_await rt::test::wait_until([&] { return received.load() >= expected; }, "every request to arrive");
                rt::Handle::current().drop_spawned_tasks();
            }(silent.url(), received, (round + 1) * transfers));
        }
    }
    // The silent server has closed its connections; a transfer still running
    // would end now and hand its outcome to a runtime that is gone. One more
    // request, answered, passes through the transfer thread after them.
    ServerThread answering([](const Seen&) { return Reply{.body = "ok"}; });
    rt::Runtime runtime;
    auto body = runtime.block_on([](std::string url) -> asio::awaitable<std::string> {
        co_return (co_await shared_client().send(Request{.url = url})).body;
    }(answering.url()));
    EXPECT_EQ(body, "ok");
}

}  // namespace
}  // namespace vz::http
