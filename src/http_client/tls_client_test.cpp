// The client against a real TLS peer on loopback: `openssl s_server` with a
// certificate made for the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http_client/client.hpp"
#include "http_client/errors.hpp"
#include "http_client/test_support.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

extern char** environ;

namespace vz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> argv) {
    // posix_spawnp takes mutable char pointers ended by a null. They point into the strings of
    // `argv`, which this function holds by value, so they stay valid for the whole call.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

bool run(std::vector<std::string> argv) {
    pid_t pid = spawn(std::move(argv));
    int status = 0;
    // The pid is tested first because waitpid(-1) after a failed spawn would wait for any child. A
    // child ended by a signal counts as a failure too, as WIFEXITED is false for it.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port nobody listens on right now.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel to choose a port; getsockname() then writes the choice back into
    // `address`.
    auto address = loopback_address(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback_address(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class TlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        // With -x509 the certificate is self-signed, so the same file can serve as the root that
        // the trusting client is given. The subjectAltName holds the IP address because url()
        // names the server by address, not by host name.
        ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key().string(), "-out", certificate().string(), "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
        port_ = free_port();
        server_ = spawn({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                         "-cert", certificate().string(), "-key", key().string()});
        ASSERT_GT(server_, 0);
        // spawn() returns before s_server listens. Without this wait the first request could fail
        // on a refused connection, and the test would take that for the rejected certificate.
        rt::test::wait_until_blocking([this] { return accepts_connections(port_); }, "the server to accept connections");
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early and `server_` is still -1; kill(-1) would
        // signal every process this user may signal. The waitpid() afterwards reaps the child.
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }

    std::filesystem::path key() const { return directory_ / "key.pem"; }
    std::filesystem::path certificate() const { return directory_ / "certificate.pem"; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

    vz::test::ScratchDir scratch_{"vz-tls"};
    // Initialised from `scratch_`, so it must stay declared after it.
    const std::filesystem::path directory_ = scratch_.path();
    std::uint16_t port_ = 0;
    pid_t server_ = -1;
};

TEST_F(TlsServer, AnExtraRootCertificateIsTrusted) {
    testing::run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
        Request request{.url = url(), .timeout = 10s};
        Client untrusting;
        auto failure = co_await testing::failure_of(untrusting.send(request));
        // Ruling out TimeoutError shows that the transfer itself failed, not that the ten seconds
        // ran out.
        EXPECT_TRUE(failure && failure->find<TransportError>() && !failure->find<TimeoutError>());

        Client trusting({.extra_ca_file = certificate()});
        Response response = co_await trusting.send(request);
        EXPECT_EQ(response.status, 200);
    });
}

}  // namespace
}  // namespace vz::http
