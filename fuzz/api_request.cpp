// Bytes as a client would send them on the API socket: served by the real
// connection code (HTTP/1.1 or HTTP/2 with prior knowledge, chosen by the
// first bytes) and routed through the real router to handlers that take the
// request's inputs apart the way the API's own handlers do, and answer without
// touching the daemon.
#include "api/http/extract.hpp"
#include "api/http/handlers.hpp"
#include "api/http/serve.hpp"
#include "runtime/runtime.hpp"
#include "shared/bind_request.hpp"
#include "shared/netrc_token_add_request.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

using namespace vz::api::http;
using boost::asio::awaitable;

awaitable<ApiResponse> answer(std::string text) { co_return ApiResponse::text(200, std::move(text)); }

template <class Body>
Handler reading_body() {
    return [](ApiRequest& request) { return answer(json_body<Body>(request).debug()); };
}

Handler accepting() {
    return [](ApiRequest&) { return answer("ok"); };
}

Router fuzz_router() {
    Router router;
    router.route("GET", "/info", [](ApiRequest& request) { return answer(read_info_options(request.query).debug()); })
        .route("GET", "/events", accepting())
        .route("GET", "/events/recent",
               [](ApiRequest& request) {
                   const auto query = read_recent_events(request.query);
                   return answer(debug_form(recent_instant(query.since, vz::now(), std::chrono::steady_clock::now())));
               })
        .route("GET", "/status", accepting())
        .route("POST", "/login", reading_body<vz::shared::NetrcTokenAddRequestWithBackwardsCompat>())
        .route("POST", "/auth/login", reading_body<vz::shared::NetrcTokenAddRequestWithBackwardsCompat>())
        .route("POST", "/auth/bind", reading_body<vz::shared::BindRequest>())
        .route("POST", "/auth/logout", accepting());
    return router;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vz::rt::Runtime runtime{1};
    static const auto router = std::make_shared<const Router>(fuzz_router());
    static const auto info = std::make_shared<const UdsConnectInfo>(UdsConnectInfo{vz::api::PeerCred{0, 0, 0}});

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    vz::UniqueFd server(fds[0]);
    const int client = fds[1];
    // The client writes everything, says it is done, and reads every answer
    // until the server closes its end.
    std::thread peer([&] {
        write_all(client, data, size);
        ::shutdown(client, SHUT_WR);
        char sink[4096];
        while (::read(client, sink, sizeof sink) > 0) {
        }
    });
    runtime.block_on(serve_connection(std::move(server), router, info));
    peer.join();
    ::close(client);
    return 0;
}
