#include "api/http/extract.hpp"
#include "api/http/protocols.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <array>

namespace vz::api::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

constexpr auto kAwait = asio::use_awaitable;

ApiRequest to_api_request(bh::request<bh::string_body>& message, bool body_too_large,
                          const std::shared_ptr<const UdsConnectInfo>& info) {
    ApiRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    if (auto it = message.find(bh::field::content_type); it != message.end())
        request.content_type = std::string(it->value());
    request.body = std::move(message.body());
    request.body_too_large = body_too_large;
    request.connect_info = info;
    return request;
}

template <class Body>
void set_headers(bh::response<Body>& out, const ApiResponse& reply, bool keep_alive) {
    out.result(reply.status);
    for (const auto& [name, value] : reply.headers) out.set(name, value);
    out.keep_alive(keep_alive);
}

asio::awaitable<void> write_stream(Socket& socket, ApiResponse& reply, bool keep_alive, bool head) {
    bh::response<bh::empty_body> out;
    set_headers(out, reply, keep_alive);
    out.chunked(true);
    bh::response_serializer<bh::empty_body> serializer(out);
    co_await bh::async_write_header(socket, serializer, kAwait);
    if (head) co_return;
    while (auto piece = co_await reply.stream->next())
        co_await asio::async_write(socket, bh::make_chunk(asio::buffer(*piece)), kAwait);
    co_await asio::async_write(socket, bh::make_chunk_last(), kAwait);
}

asio::awaitable<void> write_reply(Socket& socket, ApiResponse& reply, bool keep_alive, bool head) {
    if (reply.stream) co_return co_await write_stream(socket, reply, keep_alive, head);
    if (head) {
        bh::response<bh::empty_body> out;
        set_headers(out, reply, keep_alive);
        out.content_length(reply.body.size());
        bh::response_serializer<bh::empty_body> serializer(out);
        co_await bh::async_write_header(socket, serializer, kAwait);
        co_return;
    }
    bh::response<bh::string_body> out;
    set_headers(out, reply, keep_alive);
    out.body() = std::move(reply.body);
    out.prepare_payload();
    co_await bh::async_write(socket, out, kAwait);
}

// Reads and drops what the client still sends (the rest of a refused body),
// so that it can finish sending and read the reply, up to a bound.
asio::awaitable<void> drain(Socket& socket) {
    constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;
    std::array<char, 64 * 1024> scratch;
    for (std::size_t total = 0; total < kDrainLimit;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(kAwait));
        if (ec) co_return;
        total += n;
    }
}

}  // namespace

asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const Router& router,
                                  std::shared_ptr<const UdsConnectInfo> info) {
    for (;;) {
        bh::request_parser<bh::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await bh::async_read(socket, buffer, parser, asio::as_tuple(kAwait));
        if (ec == bh::error::end_of_stream) co_return;
        const bool too_large = ec == bh::error::body_limit;
        if (ec && !too_large) throw boost::system::system_error(ec);
        // An unread rest of an oversized body cannot be skipped: the
        // connection closes after the reply.
        const bool keep_alive = parser.get().keep_alive() && !too_large;
        const bool head = parser.get().method() == bh::verb::head;
        ApiResponse reply = co_await router.handle(to_api_request(parser.get(), too_large, info));
        co_await write_reply(socket, reply, keep_alive, head);
        if (!keep_alive) {
            boost::system::error_code ignored;
            socket.shutdown(Socket::shutdown_send, ignored);
            if (too_large) co_await drain(socket);
            co_return;
        }
    }
}

}  // namespace vz::api::http
