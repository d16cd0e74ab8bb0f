#include "api/http/serve.hpp"

#include "api/http/log_target.hpp"
#include "api/http/protocols.hpp"
#include "api/uds/accept_loop.hpp"
#include "error/error.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace vz::api::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

enum class Protocol { none, http1, http2 };

// Reads until the first bytes tell HTTP/2's preface from anything else.
asio::awaitable<Protocol> detect(Socket& socket, beast::flat_buffer& buffer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Protocol::http1;
        if (n == kHttp2Preface.size()) co_return Protocol::http2;
        boost::system::error_code ec;
        buffer.commit(socket.read_some(buffer.prepare(4096), ec));
        if (ec == asio::error::would_block) {
            co_await readable(socket);
            continue;
        }
        if (ec == asio::error::eof) co_return Protocol::none;
        if (ec) throw boost::system::system_error(ec);
    }
}

// A peer that went away: nothing worth an ERROR line.
bool peer_left(const boost::system::error_code& ec) {
    return ec == beast::http::error::partial_message || ec == asio::error::not_connected ||
           ec == asio::error::eof || ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<void> readable(Socket& socket) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    auto [ec] = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> serve_connection(UniqueFd stream, std::shared_ptr<const Router> router,
                                       std::shared_ptr<const UdsConnectInfo> info) {
    Socket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), stream.release());
    try {
        socket.non_blocking(true);
        beast::flat_buffer buffer;
        switch (co_await detect(socket, buffer)) {
            case Protocol::none: co_return;
            case Protocol::http1: co_await serve_http1(socket, buffer, *router, info); break;
            case Protocol::http2: {
                const std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
                co_await serve_http2(socket, received, router, info);
                break;
            }
        }
    } catch (const boost::system::system_error& e) {
        if (peer_left(e.code())) co_return;
        kLog.error({log::field("error", e.code().message())}, "failed to serve connection");
    } catch (const Error& e) {
        kLog.error({log::field("error", e.alternate())}, "failed to serve connection");
    }
}

asio::awaitable<void> serve_uds(UniqueFd uds, std::shared_ptr<const Router> router, rt::CancellationToken token) {
    OnAccept serve_one = [router](UniqueFd fd) {
        auto info = std::make_shared<const UdsConnectInfo>(UdsConnectInfo{read_peer_cred(fd.get())});
        std::string name = fmt::format("uds-client-worker/conn: {}", peer_address_debug(fd.get()));
        rt::spawn(std::move(name), serve_connection(std::move(fd), router, std::move(info)));
    };
    co_await accept_until_cancelled(std::move(uds), std::move(token), kLog, "failed to accept on uds socket: {}",
                                    std::move(serve_one));
}

}  // namespace vz::api::http
