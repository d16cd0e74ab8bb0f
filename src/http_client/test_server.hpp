#pragma once
// A small HTTP/1.1 server for the tests, on a loopback TCP port or a Unix
// socket, that records what it receives and answers as the test says. Its
// connections share one strand; read what it saw from a single-threaded test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "http_client/headers.hpp"

#include <sys/socket.h>

namespace vz::http::testing {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

struct Seen {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
};

struct Reply {
    enum class Kind {
        Answer,  // status, headers and body (or the pieces)
        Close,   // close the connection without answering
        Hang,    // never answer; count when the client goes away
    };
    Kind kind = Kind::Answer;
    int status = 200;
    Headers headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    // When given, the body is sent chunked, one piece at a time.
    std::vector<std::string> pieces;
    std::chrono::milliseconds piece_delay{0};
};

template <class Protocol>
class TestServer {
public:
    using Handler = std::function<Reply(const Seen&)>;

    TestServer(asio::any_io_executor executor, typename Protocol::endpoint endpoint, Handler handler)
        : state_(std::make_shared<State>(asio::make_strand(executor), endpoint, std::move(handler))) {
        asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
    }
    // The acceptor is the accept loop's, on the strand: it is closed there.
    // Before that, the listening socket is shut down from here, so that no
    // connection is taken from the moment the server is gone.
    ~TestServer() {
        ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
        asio::post(state_->acceptor.get_executor(), [state = state_] {
            boost::system::error_code ignored;
            state->acceptor.close(ignored);
        });
    }

    typename Protocol::endpoint endpoint() const { return state_->acceptor.local_endpoint(); }
    const std::vector<Seen>& seen() const { return state_->seen; }
    // Hanging exchanges whose client has gone away.
    int abandoned() const { return state_->abandoned; }

private:
    using Socket = typename Protocol::socket;
    struct State {
        State(asio::any_io_executor executor, typename Protocol::endpoint endpoint, Handler handler)
            : acceptor(executor, endpoint), handler(std::move(handler)) {}
        typename Protocol::acceptor acceptor;
        Handler handler;
        std::vector<Seen> seen;
        int abandoned = 0;
    };

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
        for (;;) {
            auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(state->acceptor.get_executor(), session(state, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds delay) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    static asio::awaitable<void> session(std::shared_ptr<State> state, Socket socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            beast_http::request<beast_http::string_body> request;
            auto [ec, n] = co_await beast_http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            Seen seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
            for (const auto& field : request) seen.headers.add(std::string(field.name_string()), std::string(field.value()));
            state->seen.push_back(seen);
            Reply reply = state->handler(seen);
            if (reply.delay.count() > 0) co_await pause(reply.delay);
            if (reply.kind == Reply::Kind::Close) co_return;
            if (reply.kind == Reply::Kind::Hang) {
                char byte;
                co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                ++state->abandoned;
                co_return;
            }
            if (!reply.pieces.empty()) {
                co_await send_pieces(socket, reply);
                co_return;
            }
            beast_http::response<beast_http::string_body> response{static_cast<beast_http::status>(reply.status), 11};
            for (const auto& [name, value] : reply.headers) response.insert(name, value);
            response.body() = reply.body;
            response.prepare_payload();
            auto [wec, wn] = co_await beast_http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }

    static asio::awaitable<void> send_pieces(Socket& socket, const Reply& reply) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's socket and reply, awaited at once by the serving loop
        auto write = [&](std::string text) -> asio::awaitable<bool> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once, in this frame
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        };
        if (!co_await write(fmt::format("HTTP/1.1 {} OK\r\nTransfer-Encoding: chunked\r\n\r\n", reply.status))) co_return;
        for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
            if (i > 0) co_await pause(reply.piece_delay);
            const auto& piece = reply.pieces[i];
            if (!co_await write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) co_return;
        }
        co_await write("0\r\n\r\n");
    }

    std::shared_ptr<State> state_;
};

}  // namespace vz::http::testing
