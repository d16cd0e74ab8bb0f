// Many transfers at once against a server that answers in small, delayed
// pieces, some of them abandoned half-way, while another thread opens and
// closes descriptors as fast as it can (so numbers are reused at once): every
// body that arrives must be whole.

#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "http_client/test_server.hpp"
#include "http_client/test_support.hpp"
#include "runtime/select.hpp"
#include "runtime/test_support.hpp"

namespace vz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Reply;
using testing::run_coroutine;
using testing::Seen;
using TcpServer = testing::TestServer<asio::ip::tcp>;

constexpr int kPieces = 12;

// The body the server sends for `target`, in kPieces pieces of ten bytes.
std::vector<std::string> pieces_for(const std::string& target) {
    std::vector<std::string> pieces;
    for (int k = 0; k < kPieces; ++k) pieces.push_back(fmt::format("{:>7}:{:02}", target.substr(0, 7), k));
    return pieces;
}

std::string body_for(const std::string& target) {
    std::string body;
    for (const auto& piece : pieces_for(target)) body += piece;
    return body;
}

// Opens and closes pipes, socket pairs and duplicates until told to stop.
class DescriptorChurn {
public:
    DescriptorChurn()
        : thread_([this] {
              while (!stop_.load()) {
                  int pipe_ends[2];
                  int pair[2];
                  if (::pipe2(pipe_ends, O_CLOEXEC) == 0) {
                      ::close(pipe_ends[0]);
                      const int copy = ::fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, 0);
                      ::close(pipe_ends[1]);
                      if (copy >= 0) ::close(copy);
                  }
                  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                      ::close(pair[1]);
                      ::close(pair[0]);
                  }
              }
          }) {}
    ~DescriptorChurn() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Tally {
    std::atomic<int> finished{0};
    std::atomic<int> whole{0};
    std::atomic<int> abandoned{0};
    std::vector<std::string> damaged;  // guarded by the test's strand
};

asio::awaitable<void> fetch(const Client& client, std::string url, std::string target, bool abandon_early,
                            Tally& tally, asio::any_io_executor test_strand) {
    Request request{.url = url + target};
    std::string body;
    bool arrived = false;
    try {
        if (abandon_early) {
            auto outcome = co_await rt::select_biased(client.send(request),
                                                      testing::sleep_for(std::chrono::milliseconds(3 + target.size() % 7)));
            if (outcome.index() == 0) {
                body = outcome.get<0>().body;
                arrived = true;
            }
        } else {
            body = (co_await client.send(request)).body;
            arrived = true;
        }
    } catch (const std::exception&) {
    }
    asio::post(test_strand, [&tally, arrived, body = std::move(body), target = std::move(target)] {
        if (!arrived)
            ++tally.abandoned;
        else if (body == body_for(target))
            ++tally.whole;
        else
            tally.damaged.push_back(fmt::format("{}: {:?}", target, body));
    });
    ++tally.finished;
}

TEST(HttpClientStress, EveryBodyArrivesWholeWhileDescriptorsComeAndGo) {
    constexpr int rounds = 25;
    constexpr int concurrent = 40;
    DescriptorChurn churn;
    Tally tally;
    run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        TcpServer server(context.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, [](const Seen& seen) {
            return Reply{.pieces = pieces_for(seen.target.substr(1)), .piece_delay = 1ms};
        });
        const auto url = fmt::format("http://127.0.0.1:{}/", server.endpoint().port());
        auto test_strand = co_await asio::this_coro::executor;
        for (int round = 0; round < rounds; ++round) {
            // A client per round: its connections close with it.
            Client client;
            const int before = tally.finished.load();
            for (int i = 0; i < concurrent; ++i) {
                const auto target = fmt::format("{}-{}", round, i);
                // A strand each: the branches of a select take turns on their caller's executor.
                asio::co_spawn(asio::make_strand(context), fetch(client, url, target, i % 4 == 0, tally, test_strand),
                               asio::detached);
            }
            co_await rt::test::wait_until([&] { return tally.finished.load() >= before + concurrent; },
                                          "the round's transfers to finish");
        }
        co_await rt::test::wait_until(
            [&] { return tally.whole + tally.abandoned + static_cast<int>(tally.damaged.size()) == rounds * concurrent; },
            "every transfer to be tallied");
    }, 4);
    EXPECT_TRUE(tally.damaged.empty()) << fmt::format("{}", fmt::join(tally.damaged, "\n"));
    EXPECT_GT(tally.whole, 0);
}

}  // namespace
}  // namespace vz::http
