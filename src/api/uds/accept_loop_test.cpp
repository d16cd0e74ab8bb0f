#include "api/uds/accept_loop.hpp"

#include "api/testing/log_capture.hpp"
#include "api/testing/unix_socket.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vz::api {
namespace {

constexpr log::Target kTestLog{"veltrane_zivi::accept_loop_test"};

// A process of `uid` holding `connections` to `path`: it returns once the
// server has closed every one but the first `admitted`, and lives, holding
// them, until release().
class Peer {
public:
    Peer(const std::filesystem::path& path, uid_t uid, int connections, int admitted) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the parent has other threads.
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            std::vector<int> held;
            for (int i = 0; i < connections; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
                held.push_back(fd);
            }
            char byte = 0;
            for (int i = admitted; i < connections; ++i)
                while (::read(held[static_cast<std::size_t>(i)], &byte, 1) > 0) {
                }
            (void)::write(ready[1], "r", 1);
            (void)::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release_ = hold[1];
        char byte = 0;
        (void)::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~Peer() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

TEST(AcceptLoop, EachRefusalIsCountedAndLoggedForTheUserItRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
    testing::LogCapture logs;
    rt::Runtime runtime{2};
    test::ScratchDir scratch{"vz-accept-loop-test"};
    const auto path = scratch.path() / "api.socket";
    auto listener = testing::listen_at(path);
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(path, std::filesystem::perms::all);
    std::mutex mutex;
    std::vector<Accepted> admitted;
    rt::CancellationToken token;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto loop = rt::spawn("accept", accept_until_cancelled(std::move(listener), token, {.per_user = 1, .total = 8},
                                                               kTestLog, "failed to accept: {}", [&](Accepted accepted) {
                                                                   std::lock_guard lock(mutex);
                                                                   admitted.push_back(std::move(accepted));
                                                               }));
        // 1000 is refused once, 2000 once, then 1000 fifty times more, all
        // within one interval of the line.
        co_await rt::spawn_blocking("peers", [&] {
            const Peer first(path, 1000, 2, 1);
            const Peer second(path, 2000, 2, 1);
            const Peer again(path, 1000, 50, 0);
        });
        token.cancel();
        (void)co_await loop.join();
    }());
    const std::string refusing = "Refusing a connection: that user holds too many open connections";
    // Each user's first refusal is logged at once, for that user; what the
    // interval held back of 1000's is told as the loop ends (by the line's
    // end, in the loop's own name).
    const auto peers = logs.sink->peers_of(refusing);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0], std::optional<uid_t>(1000));
    EXPECT_EQ(peers[1], std::optional<uid_t>(2000));
    std::vector<std::string> lines;
    for (const auto& record : logs.sink->records())
        if (record.find(refusing) != std::string::npos) lines.push_back(record);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("uid: 1000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("repeated: 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("uid: 2000"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("repeated: 1"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("uid: 1000"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("repeated: 50"), std::string::npos) << lines[2];
}

// The stop cancels the loop as a connection comes: the runtime's other thread
// completes the wait for it while the loop's task is busy, behind the
// cancellation. The connection is handed on all the same, as one queued at
// the stop is, not closed unread (its peer would see a reset for a request
// it had sent).
TEST(AcceptLoop, AConnectionThatComesAsTheLoopIsCancelledIsHandedOn) {
    using namespace std::chrono_literals;
    rt::Runtime runtime{2};
    test::ScratchDir scratch{"vz-accept-loop-test"};
    const auto path = scratch.path() / "api.socket";
    auto listener = testing::listen_at(path);
    std::mutex mutex;
    std::vector<Accepted> admitted;
    rt::CancellationToken token;
    UniqueFd late;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        // Runs on the loop's own task: while it does not yield, nothing of
        // the loop's runs either.
        auto stop_as_one_comes = [&]() -> boost::asio::awaitable<void> {
            co_await rt::sleep(200ms);  // the loop waits for a connection
            token.cancel();
            late = testing::connect_to(path);
            std::this_thread::sleep_for(200ms);
        };
        co_await rt::join(accept_until_cancelled(std::move(listener), token, {.per_user = 8, .total = 8}, kTestLog,
                                                 "failed to accept: {}",
                                                 [&](Accepted accepted) {
                                                     std::lock_guard lock(mutex);
                                                     admitted.push_back(std::move(accepted));
                                                 }),
                          stop_as_one_comes());
    }());
    ASSERT_EQ(admitted.size(), 1u);
    // The peer's end still has the server's end to talk to.
    ASSERT_EQ(::write(admitted[0].fd.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(late.get(), &byte, 1), 1);
}

}  // namespace
}  // namespace vz::api
