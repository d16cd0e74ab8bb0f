#include "api/logger/logger.hpp"
#include "api/testing/log_capture.hpp"
#include "api/testing/unix_socket.hpp"

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace vz::api::logger {
namespace {

using namespace std::chrono_literals;

const std::string kHelloDrv = "0mdqa9w1p6cmli6976v4wi0sw9r4p5pr-hello-2.12.drv";
const std::string kFailure =
    R"({"action":"result","id":1,"type":110,"payload":{"path":{"drvPath":")" + kHelloDrv +
    R"(","outputs":["out"]},"success":false,"status":"Built"}})";

// Writes until done or the daemon closes the connection (no SIGPIPE then: a
// line over the limit is closed on while it is still being written).
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Logger : ::testing::Test {
    api::testing::LogCapture logs;
    rt::Runtime runtime{2};
    vz::test::ScratchDir scratch{"vz-logger-test"};
    std::filesystem::path socket_path = scratch.path() / "log.socket";
};

TEST_F(Logger, ConnectionsAreServedIndependentlyUntilTheTokenFires) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = rt::broadcast<shared::ResponseEvents>(50);
        rt::CancellationToken token;
        auto worker = rt::spawn("uds-log-worker", start_uds_log_worker(api::testing::listen_at(socket_path), token, {sender, nullptr}));

        auto broken = api::testing::connect_to(socket_path);
        auto good = api::testing::connect_to(socket_path);
        write_all(broken.get(), "\xff\xfe\n");
        // A line split across writes, ending with "\r\n", and a last line without "\n".
        write_all(good.get(), kFailure.substr(0, 20));
        co_await rt::sleep(20ms);
        write_all(good.get(), kFailure.substr(20) + "\r\n" + kFailure);
        good.reset();
        for (int i = 0; i < 2; ++i) {
            auto next = co_await rt::timeout(2s, receiver.recv());
            EXPECT_TRUE(next);
            if (next) {
                EXPECT_EQ(std::get<shared::BuildFailureResponseEventV1>(next.value().v1).drv, "/nix/store/" + kHelloDrv);
            }
        }
        // Ten thousand lines take seconds in the sanitized build on a loaded
        // machine; the limit only ends a wait that would never end.
        co_await rt::test::wait_until([&] { return logs.count("got EOF on logger") > 0; }, "the end of the connection",
                                      std::chrono::seconds(60));
        EXPECT_EQ(logs.count("failed to read log line: stream did not contain valid UTF-8"), 1u);

        auto idle = api::testing::connect_to(socket_path);
        token.cancel();
        EXPECT_TRUE((co_await worker.join()).ok());
    }());
}

TEST_F(Logger, ALineOverTheLimitIsSkippedAndTheConnectionGoesOn) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = rt::broadcast<shared::ResponseEvents>(50);
        rt::CancellationToken token;
        auto worker = rt::spawn("uds-log-worker", start_uds_log_worker(api::testing::listen_at(socket_path), token, {sender, nullptr}));
        // Over the limit, whether its end comes with the bytes that pass the
        // limit or long after them: the line is skipped with one warning, and
        // the line after it is read.
        const std::string overlong[] = {std::string(kMaxLineBytes + 1, 'x') + "\n" + kFailure + "\n",
                                        std::string(kMaxLineBytes + 3'000'000, 'x') + "\n" + kFailure + "\n"};
        for (std::size_t i = 0; i < std::size(overlong); ++i) {
            auto huge = api::testing::connect_to(socket_path);
            // The event after the line is waited for, however long reading
            // past the line takes on a loaded machine.
            std::jthread writer([fd = huge.get(), &text = overlong[i]] { write_all(fd, text); });
            auto next = co_await receiver.recv();
            EXPECT_TRUE(next);
            if (next) EXPECT_EQ(std::get<shared::BuildFailureResponseEventV1>(next.value().v1).drv, "/nix/store/" + kHelloDrv);
            EXPECT_EQ(logs.count("longer than"), i + 1);
            writer.join();
            huge.reset();
        }

        // A line just under the limit is read and parsed (and refused as JSON).
        auto big = api::testing::connect_to(socket_path);
        std::thread big_writer([fd = big.get()] { write_all(fd, std::string(kMaxLineBytes - 1, ' ') + "1\n" + kFailure + "\n"); });
        auto next = co_await receiver.recv();
        EXPECT_TRUE(next);
        big_writer.join();
        EXPECT_EQ(logs.count("Unparsed Nix daemon log line"), 1u);
        token.cancel();
        co_await worker.join();
    }());
}

TEST_F(Logger, ABurstOfResultsIsKeptWholeInTheMemoryWhileALiveSubscriberLags) {
    constexpr int kResults = 10'000;
    auto memory = std::make_shared<log_memory::SharedBoundedVecDeque>();
    std::uint64_t missed = 0;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto [sender, lagging] = rt::broadcast<shared::ResponseEvents>(50);  // not read until the end
        rt::CancellationToken token;
        auto worker =
            rt::spawn("uds-log-worker", start_uds_log_worker(api::testing::listen_at(socket_path), token, {sender, memory}));
        std::string burst;
        for (int i = 0; i < kResults; ++i)
            burst += R"({"action":"result","id":1,"type":110,"payload":{"path":{"drvPath":"0mdqa9w1p6cmli6976v4wi0sw9r4p5pr-)" +
                     std::to_string(i) + R"(.drv","outputs":["out"]},"success":false,"status":"Built"}})" + "\n";
        // Written at once (blocking this thread while the logger reads on the other one).
        auto connection = api::testing::connect_to(socket_path);
        write_all(connection.get(), burst);
        connection.reset();
        // Ten thousand lines take seconds in the sanitized build on a loaded
        // machine; the limit only ends a wait that would never end.
        co_await rt::test::wait_until([&] { return logs.count("got EOF on logger") > 0; }, "the end of the connection",
                                      std::chrono::seconds(60));
        auto first = co_await lagging.recv();
        if (!first) missed = first.error().missed();
        token.cancel();
        co_await worker.join();
    }());
    EXPECT_EQ(missed, static_cast<std::uint64_t>(kResults - 64));
    auto reading = memory->reading_all();
    const auto held = nlohmann::json::parse(memory->next_piece(reading, SIZE_MAX));
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kResults));
    for (int i = 0; i < kResults; ++i)
        ASSERT_EQ(held[i]["drv"], "/nix/store/0mdqa9w1p6cmli6976v4wi0sw9r4p5pr-" + std::to_string(i) + ".drv") << i;
}

}  // namespace
}  // namespace vz::api::logger
