/*
 * Checks the login steps that need no real daemon: the address shown to the user, the token file,
 * and posting to /login. For the last, StallingDaemon plays the daemon on a Unix socket from its
 * own thread, sending raw bytes that may stop short, while a file-backed telemetry client collects
 * the events. The outcome is judged by the thrown text, the recorded events and the time taken.
 */
#include "command/auth/login.hpp"

#include "error/error.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace vz::command {
namespace {

TEST(LoginUrl, PointsAtTokenCreationWithThisMachinesName) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://tarnwick.dev", "https://tarnwick.dev/token/create?description=Veltrane+ZivI+on+build-01"},
        {"https://front.example/app/?x=1",
         "https://front.example/token/create?x=1&description=Veltrane+ZivI+on+build-01"},
    };
    for (const auto& [front, expected] : cases)
        EXPECT_EQ(login_url(Url::parse(front), "build-01").as_str(), expected);
    // User, password, port and fragment survive while /x is replaced. In the host name the space
    // becomes "+", the slash "%2F" and the two bytes of "é" become "%C3%A9".
    EXPECT_EQ(login_url(Url::parse("http://u:p@127.0.0.1:8080/x#top"), "my host/\xc3\xa9").as_str(),
              "http://u:p@127.0.0.1:8080/token/create?description=Veltrane+ZivI+on+my+host%2F%C3%A9#top");
}

TEST(TokenFile, IsTrimmedAndLimitedTo64KiB) {
    test::ScratchDir scratch("vz-token-file");
    std::ofstream(scratch.path() / "token") << "  tok-en \n";
    std::ofstream(scratch.path() / "blank") << " \n";
    // One byte over the limit, 65,537 in all: such a file is refused, not cut short.
    std::ofstream(scratch.path() / "large") << std::string(64 * 1024 + 1, 'x');
    rt::Runtime runtime;
    EXPECT_EQ(runtime.block_on(token_from_file(scratch.path() / "token")).expose(), "tok-en");
    EXPECT_EQ(runtime.block_on(token_from_file(scratch.path() / "blank")).expose(), "");
    for (const char* name : {"large", "missing"}) {
        try {
            runtime.block_on(token_from_file(scratch.path() / name));
            FAIL() << name;
        } catch (const vz::Error& e) {
            EXPECT_EQ(e.display(), "Reading the provided token file");
            EXPECT_EQ(e.chain().size(), 2u) << e.debug();
        }
    }
}

using namespace std::chrono_literals;

// A daemon that answers one connection with `reply` (raw bytes, possibly cut
// short) and then holds it until the client goes away, or for 20 s.
class StallingDaemon {
public:
    StallingDaemon(const std::filesystem::path& socket, std::string reply) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // Started last, when the socket is already listening: a client can connect as soon as the
        // constructor returns, even before accept4() is reached.
        thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
    }
    ~StallingDaemon() {
        // The thread still uses listener_, so it has to end before the descriptor is closed.
        thread_.join();
        ::close(listener_);
    }
    StallingDaemon(const StallingDaemon&) = delete;
    StallingDaemon& operator=(const StallingDaemon&) = delete;

private:
    static bool readable(int fd) {
        pollfd wait{fd, POLLIN, 0};
        // A hang-up also makes poll() return 1; the read that follows then gives 0 and ends the
        // loop in serve().
        return ::poll(&wait, 1, 20'000) == 1;
    }
    void serve(const std::string& reply) {
        if (!readable(listener_)) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        char buffer[4096];
        // One read is enough to know that the request is coming in; its content is not looked at.
        // MSG_NOSIGNAL turns a vanished client into an error where SIGPIPE would end the test
        // program.
        if (::read(connection, buffer, sizeof buffer) > 0)
            [[maybe_unused]] auto sent = ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Keeps the connection open after a short reply. Closing it at once would end the body
        // early instead of letting it stall.
        while (readable(connection) && ::read(connection, buffer, sizeof buffer) > 0) {
        }
        ::close(connection);
    }
    int listener_ = -1;
    std::thread thread_;
};

// Whatever the daemon does, the login ends within its limit and records
// exactly one event: a refusal's body is read under the same limit as the
// request, a success's body is not read at all.
TEST(PostLogin, OneLimitCoversTheWholeAnswerAndOneEventTellsTheOutcome) {
    struct Case {
        const char* what;
        std::string reply;
        std::chrono::milliseconds limit;
        const char* event;
        const char* failure_mode;
        const char* error;
    } cases[] = {
        {"refusal with its whole body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\ndenied", 10s,
         "login:zivi:failure", "response", "failed to update netrc via veltrane-zivi: denied"},
        {"refusal whose body stalls", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\nden", 200ms,
         "login:zivi:failure", "timeout", "login request timed out"},
        {"no answer at all", "", 200ms, "login:zivi:failure", "timeout", "login request timed out"},
        {"success whose body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200ms, "login:zivi:success",
         "", ""},
    };
    for (const auto& c : cases) {
        test::ScratchDir scratch("vz-post-login");
        const auto socket = scratch.path() / "daemon.socket";
        StallingDaemon daemon(socket, c.reply);
        orlimar_ivs::testing::FileClient telemetry(scratch.path() / "telemetry");
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        rt::test::run(telemetry.run(orlimar_ivs::Json::object(), [&](orlimar_ivs::Recorder events) -> boost::asio::awaitable<void> {
            // Caught inside the coroutine, so that the telemetry run ends normally and its events
            // can be read.
            try {
                co_await post_login(SecretString(std::string(R"({"mechanism":"aws","parameters":{}})")), socket,
                                    c.limit, std::move(events));
            } catch (const vz::Error& e) {
                error = e.display();
            }
        }));
        // Half the daemon's 20 s wait, so a login that hangs until the daemon gives up fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        std::vector<orlimar_ivs::Json> logins;
        for (auto& event : telemetry.events())
            if (event["name"].get<std::string>().starts_with("login:zivi:")) logins.push_back(event);
        // Stops the test when nothing was recorded, as logins[0] would not exist.
        ASSERT_EQ(logins.size(), 1u) << c.what;
        EXPECT_EQ(logins[0]["name"], c.event) << c.what;
        // A success event without the property yields "", which is what its case expects.
        EXPECT_EQ(logins[0]["properties"].value("failure_mode", ""), c.failure_mode) << c.what;
    }
}

}  // namespace
}  // namespace vz::command
