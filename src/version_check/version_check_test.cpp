/*
 * Runs the version check against a local server and tests the NixOS detection and the advice texts
 * on their own. The asynchronous tests drive a coroutine lambda to its end through rt::test::run,
 * with the server as a local of that coroutine. The server is bound to port 0 so that the system
 * picks a free port, and the URL is therefore built from its endpoint afterwards. Reply delays are
 * chosen against the callers' sleeps to fix who is still waiting when, and the log tests install a
 * capture sink before any check starts.
 */
#include "version_check/version_check.hpp"

#include "http_client/test_server.hpp"
#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "runtime/select.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace vz {
namespace {

namespace asio = boost::asio;
using Server = http::testing::TestServer<asio::ip::tcp>;

TEST(VersionCheck, AppendsThePathSegments) {
    // A base path is kept with the segments put after it, and a base that ends in a slash does not
    // yield a doubled one.
    EXPECT_EQ(std::string(VersionCheck(Url::parse("http://host/base")).url().path()), "/base/veltrane-zivi/stable/macOS");
    EXPECT_EQ(std::string(VersionCheck(Url::parse("http://host/")).url().path()), "/veltrane-zivi/stable/macOS");
}

TEST(VersionCheck, KeepsTheLastGoodVersionAcrossFailures) {
    rt::test::run([]() -> asio::awaitable<void> {
        // Replies are used up in this order, one per request: good, wrong status, a success whose
        // key has the wrong case, good again. The extra "channel" key in the first shows that
        // unknown keys are tolerated.
        std::vector<http::testing::Reply> replies{
            {http::testing::Reply::Kind::Answer, 200, {}, R"({"version":"3.20.0","channel":"stable"})"},
            {http::testing::Reply::Kind::Answer, 404, {}, "missing"},
            {http::testing::Reply::Kind::Answer, 200, {}, R"({"Version":"9.9.9"})"},
            {http::testing::Reply::Kind::Answer, 200, {}, R"({"version":"3.21.0"})"},
        };
        std::size_t next = 0;
        // The handler refers to `replies` and `next`, so they are declared before the server and
        // outlive it. Each request takes the next entry, so the list needs one reply for every
        // request the test makes.
        Server server(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                      [&](const http::testing::Seen&) { return replies[next++]; });
        auto shared = std::make_shared<VersionCheck>(Url::parse(fmt::format("http://127.0.0.1:{}/", server.endpoint().port())));
        VersionCheck& check = *shared;
        // Reading the version sends no request, so it is empty until a check has succeeded.
        EXPECT_EQ(check.get_version(), std::nullopt);
        EXPECT_EQ(co_await check.get_fresh_version(), "3.20.0");
        EXPECT_EQ(co_await check.get_fresh_version(), "3.20.0");  // 404
        EXPECT_EQ(co_await check.get_fresh_version(), "3.20.0");  // wrong key
        EXPECT_EQ(co_await check.get_fresh_version(), "3.21.0");
        EXPECT_EQ(server.seen().front().target, "/veltrane-zivi/stable/macOS");
        EXPECT_EQ(server.seen().front().headers.get("Accept"), "application/json");
    }());
}

TEST(VersionCheck, ConcurrentFreshChecksShareTheOneUnderWay) {
    rt::test::run([]() -> asio::awaitable<void> {
        Server server(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                      [](const http::testing::Seen&) {
                          // The delay keeps the first request open long enough for the other three
                          // callers to join it.
                          return http::testing::Reply{.body = R"({"version":"3.20.0"})",
                                                      .delay = std::chrono::milliseconds(300)};
                      });
        auto shared = std::make_shared<VersionCheck>(Url::parse(fmt::format("http://127.0.0.1:{}/", server.endpoint().port())));
        VersionCheck& check = *shared;
        auto [ab, cd] = co_await rt::join(rt::join(check.get_fresh_version(), check.get_fresh_version()),
                                          rt::join(check.get_fresh_version(), check.get_fresh_version()));
        for (const auto& answer : {std::get<0>(ab), std::get<1>(ab), std::get<0>(cd), std::get<1>(cd)})
            EXPECT_EQ(answer, "3.20.0");
        // Four answers from a single request prove that the callers shared one check.
        EXPECT_EQ(server.seen().size(), 1u);
        // The next check is a new one.
        EXPECT_EQ(co_await check.get_fresh_version(), "3.20.0");
        EXPECT_EQ(server.seen().size(), 2u);
    }());
}

// A client that resets the fresh check it started leaves the check running
// for those waiting on it: they get what it fetches.
TEST(VersionCheck, TheCallerThatStartedACheckLeavingEndsItForNobodyElse) {
    rt::test::run([]() -> asio::awaitable<void> {
        Server server(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                      [](const http::testing::Seen&) {
                          return http::testing::Reply{.body = R"({"version":"3.20.0"})",
                                                      .delay = std::chrono::milliseconds(500)};
                      });
        VersionCheck check(Url::parse(fmt::format("http://127.0.0.1:{}/", server.endpoint().port())));
        // The first caller gives up after 50 ms, well within the 500 ms the reply takes, while the
        // second keeps waiting. Index 1 below is the sleep, so the first caller did leave before
        // an answer came.
        auto [left, waited] = co_await rt::join(
            rt::select_biased(check.get_fresh_version(), rt::sleep(std::chrono::milliseconds(50))),
            check.get_fresh_version());
        EXPECT_EQ(left.index(), 1u);
        EXPECT_EQ(waited, "3.20.0");
        // Still one request: the second caller was served by the check already running and not by
        // a restarted one.
        EXPECT_EQ(server.seen().size(), 1u);
    }());
}

// A client that resets its fresh check ends the check; that is no failure
// of the check, and a peer resetting many must not fill the log with
// warnings.
TEST(VersionCheck, AnAbandonedCheckIsNoWarning) {
    auto sink = std::make_shared<log::CaptureSink>();
    // Abandoned checks are logged at debug level, so a stricter filter would keep their lines from
    // the sink and the wait below would not be met.
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    // The sink comes in as a parameter because a coroutine copies its parameters into its own
    // frame, whereas captures stay in the lambda object.
    rt::test::run([](std::shared_ptr<log::CaptureSink> sink) -> asio::awaitable<void> {
        Server server(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                      [](const http::testing::Seen&) {
                          return http::testing::Reply{.body = R"({"version":"3.20.0"})",
                                                      .delay = std::chrono::seconds(5)};
                      });
        VersionCheck check(Url::parse(fmt::format("http://127.0.0.1:{}/", server.endpoint().port())));
        for (int i = 0; i < 3; ++i) {
            // The reply would take 5 s and the caller leaves after 50 ms, so in each round the
            // check loses its only waiter before it can finish.
            auto woke = co_await rt::select_biased(check.get_fresh_version(), rt::sleep(std::chrono::milliseconds(50)));
            EXPECT_EQ(woke.index(), 1u);
        }
        // Each check goes on as a task of its own, ended soon after its caller left.
        co_await rt::test::wait_until([&sink] { return sink->records().size() >= 3; }, "the abandoned checks");
    }(sink));
    std::size_t abandoned = 0;
    for (const auto& record : sink->records()) {
        EXPECT_EQ(record.find("Version check failed"), std::string::npos) << record;
        if (record.find("Version check abandoned") != std::string::npos) ++abandoned;
    }
    // One debug line for each of the three rounds: abandoned checks are not throttled the way
    // failures are.
    EXPECT_EQ(abandoned, 3u);
}

// Each check throttles its own failures: one check's failing over and over
// holds back no other's first, and what it held back is reported when it goes.
TEST(VersionCheck, EachCheckThrottlesItsOwnFailures) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    // Counts the failure lines captured so far. It holds the sink by value, so it can be handed
    // into the coroutine as a parameter.
    auto failed = [sink] { return sink->count("Version check failed"); };
    rt::test::run([](auto failed) -> asio::awaitable<void> {
        Server server(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                      [](const http::testing::Seen&) { return http::testing::Reply{.status = 404, .body = "missing"}; });
        const auto url = Url::parse(fmt::format("http://127.0.0.1:{}/", server.endpoint().port()));
        {
            // Both checks live in this inner scope so that they are destroyed before the last
            // count. Only the first has failures held back by then, so the count rises by one,
            // from 2 to 3.
            VersionCheck first(url);
            // Three failures give one line: the first is logged at once, and the other two are
            // merely counted.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await first.get_fresh_version(), std::nullopt);
            EXPECT_EQ(failed(), 1u);
            // The first check is still alive and holding lines back here, yet the second one's
            // failure is logged at once and brings the count to 2.
            VersionCheck second(url);
            EXPECT_EQ(co_await second.get_fresh_version(), std::nullopt);
            EXPECT_EQ(failed(), 2u);
        }
        // The first check's two held back, reported as it went.
        EXPECT_EQ(failed(), 3u);
    }(failed));
}

TEST(VersionCheck, RefusesAnOversizedReply) {
    rt::test::run([]() -> asio::awaitable<void> {
        // The padding alone is as long as the limit, so the JSON around it pushes the body over.
        // The document is otherwise well formed with the right key, which leaves its size as the
        // reason for refusal.
        const std::string padded = R"({"version":"3.20.0","padding":")" + std::string(kVersionReplyLimit, ' ') + R"("})";
        Server server(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                      [&](const http::testing::Seen&) { return http::testing::Reply{.body = padded}; });
        VersionCheck check(Url::parse(fmt::format("http://127.0.0.1:{}/", server.endpoint().port())));
        EXPECT_EQ(co_await check.get_fresh_version(), std::nullopt);
    }());
}

TEST(MaybeRunningOnNixos, MarkerFileOrAStorePathExecutable) {
    // The process id keeps simultaneous runs apart, and a file left by an earlier process with the
    // same id is removed first.
    const auto marker = std::filesystem::temp_directory_path() / ("vz-nixos-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    const std::string hash32(32, 'a');
    EXPECT_TRUE(maybe_running_on_nixos(marker, "/nix/store/" + hash32 + "-veltrane/bin/veltrane-zivi"));
    // Dropping one character leaves 31 before the hyphen, one fewer than a store entry needs.
    EXPECT_FALSE(maybe_running_on_nixos(marker, "/nix/store/" + hash32.substr(1) + "-veltrane/bin/veltrane-zivi"));
    EXPECT_FALSE(maybe_running_on_nixos(marker, "/usr/bin/veltrane-zivi"));
    // The stream is a temporary, so the file exists and is closed when the statement ends. The
    // path refused just above is now accepted on the marker alone.
    std::ofstream(marker) << "";
    EXPECT_TRUE(maybe_running_on_nixos(marker, "/usr/bin/veltrane-zivi"));
    std::filesystem::remove(marker);
}

TEST(UpgradeInstruction, ShortLinksAndNoFinalLineFeed) {
    EXPECT_EQ(upgrade_instruction(false),
              "Please update Veltrane Nix using the command line:\n\n    sudo veltrane-zivi upgrade\n\n"
              "Or re-run the Veltrane package from https://veltrane.link/veltrane-nix\n"
              "For more information, see: https://veltrane.link/update");
    EXPECT_EQ(upgrade_instruction(true),
              "Please update Veltrane Nix by updating the `veltrane` flake input and rebuilding your system.\n\n"
              "For more information, see: https://veltrane.link/update");
}

}  // namespace
}  // namespace vz
