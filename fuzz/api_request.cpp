// Bytes as a client would send them on the API socket: served by the real
// connection code (HTTP/1.1 or HTTP/2 with prior knowledge, chosen by the
// first bytes) and routed through the real router to handlers that take the
// request's inputs apart the way the API's own handlers do, and answer without
// touching the daemon.
#include "api/http/extract.hpp"
#include "api/http/routes/handlers.hpp"
#include "api/http/serve.hpp"
#include "runtime/runtime.hpp"
#include "shared/bind_request.hpp"
#include "shared/netrc_token_add_request.hpp"

#include "runtime/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vz::api::http {
namespace {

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

awaitable<void> write_then_shut_down(boost::asio::local::stream_protocol::socket& socket,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the client's socket and input, which outlive the writer it joins
                                     std::string_view input) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the client's socket and input, which outlive the writer it joins
    boost::system::error_code ec;
    co_await boost::asio::async_write(socket, boost::asio::buffer(input),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
}

// The client: writes everything, says it is done, and reads every answer
// until the server closes its end. Writing and reading go on together, so
// answers that fill the socket never stall the server.
awaitable<void> client(boost::asio::local::stream_protocol::socket& socket,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): serve_input's socket and input, awaited at once in its block_on
                       std::string_view input) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): serve_input's socket and input, awaited at once in its block_on
    auto writing = vz::rt::spawn("fuzz-client-writer", write_then_shut_down(socket, input));
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
    }
    co_await writing.join();
}

// Serves `input` on one connection to the end of the server's answers.
void serve_input(std::string_view input) {
    static vz::rt::Runtime runtime{1};
    static const auto router = std::make_shared<const Router>(fuzz_router());
    static const auto info = std::make_shared<const UdsConnectInfo>(UdsConnectInfo{vz::api::PeerCred{0, 0, 0}});

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    vz::UniqueFd server(fds[0]);
    runtime.block_on([&]() -> awaitable<void> {
        boost::asio::local::stream_protocol::socket peer(co_await boost::asio::this_coro::executor);
        peer.assign(boost::asio::local::stream_protocol(), fds[1]);
        auto serving = vz::rt::spawn("fuzz-connection", serve_connection(std::move(server), router, info, std::chrono::seconds(10)));
        co_await client(peer, input);
        co_await serving.join();
    }());
}

}  // namespace
}  // namespace vz::api::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vz::api::http::serve_input(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
