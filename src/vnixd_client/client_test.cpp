/*
 * Drives the daemon client and the version notice through real Unix sockets. A test puts a canned
 * HTTP reply into a FakeDaemon, whose thread accepts connections on a socket in a scratch
 * directory, then runs a client coroutine to its end on the fixture's runtime. Thrown reports come
 * back as plain VnixdCallError values, so kinds and texts can be compared outside the coroutine.
 * The fake daemons share one socket path, so one has to be gone before the next is built.
 */
#include "vnixd_client/client.hpp"

#include "logging/capture_sink.hpp"
#include "logging/current_span.hpp"
#include "logging/install.hpp"
#include "runtime/runtime.hpp"
#include "shared/daemon_info_response.hpp"
#include "util/scratch_dir.hpp"
#include "vnixd_client/version_nag.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include <thread>

namespace vz::vnixd_client {
namespace {

// A reply record that notes the spans it is decoded in, innermost first.
struct SpanProbe {
    std::vector<std::string> spans;
};

}  // namespace
}  // namespace vz::vnixd_client

// Stands outside the anonymous namespace because a specialization of vz::json::Read has to be
// declared in a namespace enclosing it, and before the first call that decodes a SpanProbe.
template <>
struct vz::json::Read<vz::vnixd_client::SpanProbe> {
    static vz::vnixd_client::SpanProbe read(Reader& in) {
        // The captured value is dropped: the probe is filled from the current spans, not from the
        // reply body.
        in.capture_value();
        vz::vnixd_client::SpanProbe probe;
        // Walks from the span active during decoding out through its parents. A call to /status
        // gives the text "veltrane_zivi::vnixd_client::get uri=/status".
        for (auto span = vz::log::current_span(); span; span = span->parent) {
            std::string text = span->target + "::" + span->name;
            for (const auto& field : span->fields) text += " " + field.name + "=" + field.value;
            probe.spans.push_back(std::move(text));
        }
        return probe;
    }
};

namespace vz::vnixd_client {
namespace {

using namespace std::chrono_literals;

// A daemon that answers every connection with `reply` after `delay` (or
// never, with no reply).
class FakeDaemon {
public:
    FakeDaemon(std::filesystem::path path, std::optional<std::string> reply, std::chrono::milliseconds delay)
        : path_(std::move(path)) {
        // The destructor leaves the socket file behind, and bind fails on a path that exists, so
        // the file of an earlier daemon has to go first.
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct starts zeroed and the copy stops one byte short of the array, so the path
        // stays terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        // Starts after bind and listen, so a client can connect as soon as the constructor
        // returns; its connection waits in the backlog until accepted. The members declared after
        // thread_ are already initialised here, as this is the constructor's body.
        thread_ = std::thread([this, reply = std::move(reply), delay] {
            for (;;) {
                // Blocks until a client connects or the destructor shuts the socket down; the
                // failure that follows ends the thread.
                const int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) return;
                char buffer[4096];
                // A single read of up to 4096 bytes is kept as the request, which is enough for
                // the short heads the tests look at.
                const ssize_t n = ::read(conn, buffer, sizeof buffer);
                if (n > 0) last_request_.assign(buffer, std::size_t(n));
                // Connections are served one at a time, so the delay also holds up later clients
                // and the join in the destructor.
                std::this_thread::sleep_for(delay);
                // Without a reply the connection stays open. Closing it would show the client an
                // end of stream at once instead of a daemon that keeps it waiting.
                if (!reply) {
                    held_.push_back(conn);
                    continue;
                }
                // A client whose deadline has passed may have closed its end; without MSG_NOSIGNAL
                // the send could raise SIGPIPE and end the test process.
                [[maybe_unused]] auto written = ::send(conn, reply->data(), reply->size(), MSG_NOSIGNAL);
                ::close(conn);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which closing the descriptor alone need not
    // do; the join would then hang.
    ~FakeDaemon() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        // Comes after the join because the thread appends to held_ without a lock.
        for (int fd : held_) ::close(fd);
    }
    // Meant to be read once a call has its reply: the thread stores the request before it answers.
    std::string last_request() const { return last_request_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::string last_request_;
    std::vector<int> held_;
};

// Content-Length counts the body's bytes, so "{}" is announced as 2 and an empty body as 0.
std::string http_reply(std::string_view status, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
}

// A complete info record whose latest version is ahead of the running one, 3.21.0 against 3.20.0,
// so a notice is due.
const std::string kNewer = R"({"supported_features":[],"enrolled_features":[],"version":"3.20.0","latest_version":"3.21.0"})";

struct Client : ::testing::Test {
    rt::Runtime runtime{2};
    vz::test::ScratchDir scratch{"vz-vnixd-client-test"};
    // Built from scratch, so it has to be declared after it.
    std::filesystem::path socket = scratch.path() / "vnixd.socket";

    // Runs one call and returns the VnixdCallError found in its report. A call that succeeds gives
    // the text "no failure", and a report with no such cause gives "unexpected: …"; both use the
    // Http kind, which no test here expects.
    VnixdCallError failure(std::function<boost::asio::awaitable<void>(VnixdClient&)> call,
                           const json::JsonError** reader_error = nullptr) {
        // The coroutine reaches its captures through this temporary closure, which lives until the
        // end of the full expression; block_on returns the result within it.
        return runtime.block_on([&]() -> boost::asio::awaitable<VnixdCallError> {
            VnixdClient client(co_await boost::asio::this_coro::executor, socket);
            try {
                co_await call(client);
            } catch (const vz::Error& e) {
                // The pointer belongs to the report being handled, so the caller compares it with
                // null and does not follow it.
                if (reader_error) *reader_error = e.find<json::JsonError>();
                if (const auto* typed = e.find<VnixdCallError>()) co_return *typed;
                co_return VnixdCallError::wrap(VnixdCallFailure::Http, "unexpected: " + e.alternate());
            }
            co_return VnixdCallError::wrap(VnixdCallFailure::Http, "no failure");
        }());
    }
};

TEST_F(Client, TellsItsFailuresApart) {
    // With no socket file the connection is refused at once, so the failure is Transport although
    // the call also has a limit.
    std::filesystem::remove(socket);
    auto absent = failure([](VnixdClient& c) -> boost::asio::awaitable<void> {
        co_await c.get_with_timeout<shared::DaemonInfoResponse>("/info", 1s);
    });
    EXPECT_EQ(absent.kind(), VnixdCallFailure::Transport) << absent.what();
    {
        FakeDaemon daemon(socket, http_reply("404 Not Found", "no \xff such"), 0ms);
        auto e = failure([](VnixdClient& c) -> boost::asio::awaitable<void> {
            co_await c.get<shared::DaemonInfoResponse>("/info?fresh=true");
        });
        EXPECT_EQ(e.kind(), VnixdCallFailure::Response);
        // The lone byte ff is not valid UTF-8; the text carries U+FFFD in its place, the bytes ef
        // bf bd.
        EXPECT_STREQ(e.what(), "HTTP status code 404 Not Found, reply: no \xef\xbf\xbd such");
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(daemon.last_request().rfind("GET /info?fresh=true HTTP/1.1\r\n", 0), 0u);
        // The header is expected even on a GET without a body.
        EXPECT_NE(daemon.last_request().find("Content-Type: application/json\r\n"), std::string::npos);
    }
    {
        // The status passes, so the empty body reaches the JSON reader, which fails before its
        // first character.
        FakeDaemon daemon(socket, http_reply("200 OK", ""), 0ms);
        const json::JsonError* reader_error = nullptr;
        auto e = failure(
            [](VnixdClient& c) -> boost::asio::awaitable<void> { co_await c.get<shared::DaemonInfoResponse>("/info"); },
            &reader_error);
        EXPECT_EQ(e.kind(), VnixdCallFailure::Decode);
        EXPECT_STREQ(e.what(), "EOF while parsing a value at line 1 column 0");
        EXPECT_NE(reader_error, nullptr);
    }
    {
        // The answer comes after 200 ms against a limit of 50 ms, so the deadline decides before
        // "{}" could be decoded.
        FakeDaemon daemon(socket, http_reply("200 OK", "{}"), 200ms);
        auto e = failure([](VnixdClient& c) -> boost::asio::awaitable<void> {
            co_await c.get_with_timeout<shared::DaemonInfoResponse>("/info", 50ms);
        });
        EXPECT_EQ(e.kind(), VnixdCallFailure::Timeout);
        EXPECT_STREQ(e.what(), "deadline has elapsed");
    }
}

TEST_F(Client, RefreshDiscardsTheReplyBody) {
    // None of these bodies is JSON, so a refresh that tried to decode its reply would fail on
    // each.
    for (const auto& reply : {http_reply("204 No Content", ""), http_reply("200 OK", ""), http_reply("200 OK", "ok")}) {
        FakeDaemon daemon(socket, reply, 0ms);
        auto e = failure([](VnixdClient& c) -> boost::asio::awaitable<void> { co_await c.refresh(5s); });
        EXPECT_STREQ(e.what(), "no failure") << reply;
        EXPECT_EQ(daemon.last_request().rfind("POST /auth/refresh HTTP/1.1\r\n", 0), 0u);
    }
    // The status still counts when the body is discarded.
    FakeDaemon refusing(socket, http_reply("500 Internal Server Error", "no"), 0ms);
    auto e = failure([](VnixdClient& c) -> boost::asio::awaitable<void> { co_await c.refresh(5s); });
    EXPECT_EQ(e.kind(), VnixdCallFailure::Response);
}

TEST_F(Client, JsonCallsDecodeInsideTheirSpans) {
    // Nothing is read from the sink: the spans come back inside the decoded SpanProbe.
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false);
    FakeDaemon daemon(socket, http_reply("200 OK", "{}"), 0ms);
    using Spans = std::vector<std::string>;
    const std::string client = "veltrane_zivi::vnixd_client::";
    const auto spans_of = [&](std::function<boost::asio::awaitable<SpanProbe>(VnixdClient&)> call) {
        return runtime.block_on([&]() -> boost::asio::awaitable<Spans> {
            // The client lives in this coroutine's frame, so it outlasts the awaited call that
            // uses it.
            VnixdClient c(co_await boost::asio::this_coro::executor, socket);
            co_return (co_await call(c)).spans;
        }());
    };
    EXPECT_EQ(spans_of([](VnixdClient& c) { return c.get<SpanProbe>("/status"); }), Spans{client + "get uri=/status"});
    // Limits far above the fake daemon's instant answer, so a loaded machine
    // cannot turn the call into a time-out.
    EXPECT_EQ(spans_of([](VnixdClient& c) { return c.get_with_timeout<SpanProbe>("/info", 20s); }),
              (Spans{client + "get uri=/info", client + "get_with_timeout uri=/info duration=20s"}));
    EXPECT_EQ(spans_of([](VnixdClient& c) { return c.post<SpanProbe>("/auth/bind", std::nullopt); }),
              Spans{client + "post uri=/auth/bind"});
    // 20500 ms is written as 20.5s in the duration field, while the whole seconds above give 20s.
    EXPECT_EQ(spans_of([](VnixdClient& c) {
                  return c.post_with_timeout<SpanProbe>("/admin/experimental/nlb/setup", "{}", 20500ms);
              }),
              (Spans{client + "post uri=/admin/experimental/nlb/setup",
                     client + "post_with_timeout uri=/admin/experimental/nlb/setup duration=20.5s"}));
}

TEST(OutOfDateNotice, OnlyForANewerVersion) {
    const auto v = [](const char* text) { return Version::parse(text); };
    EXPECT_FALSE(out_of_date_notice(v("3.20.0"), v("3.20.0"), false));
    EXPECT_FALSE(out_of_date_notice(v("3.21.0"), v("3.20.0"), false));
    // A pre-release sorts before its release, so 3.20.0-rc.1 counts as older than 3.20.0.
    EXPECT_TRUE(out_of_date_notice(v("3.20.0-rc.1"), v("3.20.0"), false));
    // Passing true for on_nixos selects the flake instructions. The last line break comes from the
    // notice's own format.
    EXPECT_EQ(*out_of_date_notice(v("3.20.0"), v("3.21.0"), true),
              "Note: Veltrane Nix 3.21.0 is now available but you're still running version 3.20.0, which is out of "
              "date. Please update Veltrane Nix by updating the `veltrane` flake input and rebuilding your system.\n\n"
              "For more information, see: https://veltrane.link/update\n");
}

TEST_F(Client, NoticeOnlyWhenTheDaemonAnswersInTime) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        std::chrono::milliseconds delay;
        bool notice;
    };
    // The late reply's 1500 ms lies above the 1 s bound checked below, so a nag that waited for it
    // would fail the test.
    const Case cases[] = {
        {"in time", http_reply("200 OK", kNewer), 0ms, true},
        {"late", http_reply("200 OK", kNewer), 1500ms, false},
        {"never", std::nullopt, 0ms, false},
    };
    for (const auto& c : cases) {
        // For the late case the destructor sits out the rest of the delay, after the time has been
        // taken.
        FakeDaemon daemon(socket, c.reply, c.delay);
        std::string err;
        std::chrono::steady_clock::duration took{};
        // The 50 ms limit is tight on a loaded machine: an answer in time may
        // miss it now and then, so that case may take a few tries.
        for (int attempt = 0; attempt < (c.notice ? 20 : 1); ++attempt) {
            testing::internal::CaptureStderr();
            const auto start = std::chrono::steady_clock::now();
            // The empty function stands for a system that is not NixOS.
            runtime.block_on(version_nag({}, socket));
            took = std::chrono::steady_clock::now() - start;
            err = testing::internal::GetCapturedStderr();
            if (!err.empty()) break;
        }
        // An empty capture gives npos, not 0, so silence compares as false.
        EXPECT_EQ(err.find("Note: Veltrane Nix 3.21.0 is now available") == 0, c.notice) << c.name << ": " << err;
        if (c.notice) {
            EXPECT_TRUE(err.ends_with("For more information, see: https://veltrane.link/update\n")) << err;
        }
        // Well below the late reply's delay: the nag never waits for it.
        EXPECT_LT(took, 1s) << c.name;
    }
    // A daemon that is absent altogether has to be as silent as a slow one.
    std::filesystem::remove(socket);
    testing::internal::CaptureStderr();
    runtime.block_on(version_nag({}, socket));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vz::vnixd_client
