// curl reads the netrc the daemon writes: a loopback HTTP server records the
// Authorization header it receives for each host.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "config/daemon_config.hpp"
#include "process/command.hpp"
#include "runtime/test_support.hpp"
#include "util/encoding.hpp"
#include "util/unique_fd.hpp"

namespace vz::config {
namespace {

namespace fs = std::filesystem;

// Answers `requests` HTTP requests with 204 and keeps each Authorization header.
class RecordingServer {
public:
    // Leaves the port at zero so that the system picks a free one, which `getsockname` then
    // reports. The thread starts last, when the socket is already listening, so a client that
    // connects early waits in the backlog instead of being refused.
    explicit RecordingServer(int requests) {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, requests] {
            // The thread ends after exactly `requests` connections, and joining it waits for that,
            // so the test has to make as many.
            for (int i = 0; i < requests; ++i) serve_one();
        });
    }
    ~RecordingServer() {
        // `authorizations` may have joined already, and joining a thread twice throws.
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> authorizations() {
        // The join comes before the read: until then the other thread may still be appending to
        // `headers_`. It also means this can be called just once.
        thread_.join();
        return headers_;
    }

private:
    void serve_one() {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buffer[1024];
        // The headers may arrive in several pieces, so reading goes on to the blank line that ends
        // them.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t at = request.find("\r\nAuthorization: ");
        // The text searched for is 17 characters long, so the value starts at `at + 17`. The
        // search for its end starts at `at + 2` to pass over the line break that was matched. A
        // request without the header keeps an empty text, so positions still match the order of
        // requests.
        headers_.push_back(at == std::string::npos ? "" : request.substr(at + 17, request.find("\r\n", at + 2) - at - 17));
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::write(connection.get(), reply.data(), reply.size());
    }

    UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::string> headers_;
};

TEST(NetrcWithCurl, CurlSendsTheCredentialsOfEachHost) {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    const fs::path dir = fs::temp_directory_path() / ("vz-netrc-curl-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    RecordingServer server(2);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    ServiceEndpoints endpoints = ServiceEndpoints::defaults();
    endpoints.tarnwick_cache_addr = Url::parse(origin);
    NetrcDocument admin;
    admin.machines.push_back({"localhost", "admin", "pw", std::nullopt});
    const DaemonConfig config(DaemonInnerConfig{}, endpoints, InnerNetrc(std::move(admin)));
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        co_await config.realize_new_netrc(dir / "netrc", SecretString(std::string("service-token")));
        for (const std::string& url : {origin + "/nix-cache-info",
                                      "http://localhost:" + std::to_string(server.port()) + "/x"}) {
            process::Command curl("/usr/bin/curl");
            curl.arg("--silent").arg("--netrc-file").arg((dir / "netrc").native()).arg(url);
            curl.set_stdout(process::Stdio::null);
            auto status = co_await curl.status();
            EXPECT_TRUE(status.success()) << status.display();
        }
    }());
    // Basic authentication sends login:password in base64. The order is that of the two URLs
    // above.
    EXPECT_EQ(server.authorizations(),
              (std::vector<std::string>{"Basic " + base64_encode(as_bytes("tarnwick:service-token")),
                                        "Basic " + base64_encode(as_bytes("admin:pw"))}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vz::config
