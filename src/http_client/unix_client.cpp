/*
 * Carries out one HTTP exchange over a Unix-domain socket with Beast. UnixClient::request checks
 * the request, connects, writes it and reads the reply head, then hands the open connection to a
 * UnixReply, whose read_some and read_to_end pull the body from it. The stream, parser, leftover
 * bytes and deadline live together in a Connection and are shared by these steps. The deadline is
 * armed again before each network step, and error codes pass through one helper that turns them
 * into typed reports.
 */
#include "http_client/unix_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "error/error.hpp"
#include "http_client/errors.hpp"
#include "http_client/request_checks.hpp"

namespace vz::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

namespace {

constexpr std::size_t body_piece_size = 16 * 1024;
// Errors come back as values in a tuple instead of being thrown, so that each step can pass its
// own description to fail().
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const boost::system::error_code& ec, std::string_view step) {
    if (ec == beast::error::timeout) throw Error::from(DeadlineError());
    throw Error::from(TransportError(fmt::format("{}: {}", step, ec.message())));
}

beast_http::request<beast_http::string_body> to_beast(UnixRequest request) {
    beast_http::request<beast_http::string_body> message;
    message.version(11);
    // Beast's method(verb) rejects verb::unknown, so a method without a verb of its own is sent as
    // the caller's text.
    if (auto verb = beast_http::string_to_verb(request.method); verb != beast_http::verb::unknown)
        message.method(verb);
    else
        message.method_string(request.method);
    message.target(request.target);
    // insert() keeps repeated names as separate fields, where set() would leave only the last one.
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    if (!request.headers.contains("Host")) message.set(beast_http::field::host, "localhost");
    message.body() = std::move(request.body);
    // Must follow the body: it derives Content-Length from the body's size.
    message.prepare_payload();
    return message;
}

}  // namespace

Deadline deadline_after(std::chrono::steady_clock::duration limit) {
    auto now = std::chrono::steady_clock::now();
    // Compares with the room left on the clock, because computing now + limit first could
    // overflow. With duration::max() and a clock past zero, the room is smaller than the limit and
    // the result is none.
    if (limit > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
    return now + limit;
}

// Lives on the heap, so a UnixReply can be moved while the stream and parser stay where they are.
// `buffer` must last from the head to the body: reading the head may already pull in body bytes.
struct UnixReply::Connection {
    Connection(const asio::any_io_executor& executor, Deadline deadline) : stream(executor), deadline(deadline) {
        // Beast's parser has a default body limit, which would end a long event stream.
        // read_to_end() applies its own limit instead.
        parser.body_limit(boost::none);
    }

    // Before every step: the one deadline, or none.
    void arm_deadline() {
        if (deadline)
            stream.expires_at(*deadline);
        else
            stream.expires_never();
    }

    beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy> stream;
    beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::buffer_body> parser;
    // A fixed moment, not a duration, so arming it again for each step never extends the exchange.
    Deadline deadline;
    Headers headers;
};

UnixReply::UnixReply(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// The move operations and the destructor are defined here, where Connection is complete, as
// unique_ptr needs that to delete it.
UnixReply::UnixReply(UnixReply&&) noexcept = default;
UnixReply& UnixReply::operator=(UnixReply&&) noexcept = default;
UnixReply::~UnixReply() = default;

// A moved-from reply has no connection, so neither this nor the other accessors and reads may be
// called on it.
int UnixReply::status() const noexcept { return static_cast<int>(connection_->parser.get().result_int()); }

const Headers& UnixReply::headers() const noexcept { return connection_->headers; }

asio::awaitable<std::optional<std::string>> UnixReply::read_some() {
    Connection& c = *connection_;
    std::string piece(body_piece_size, '\0');
    // A pass may consume only chunk framing and give no body bytes; the loop then reads on, so a
    // caller never gets an empty piece. After a HEAD the parser is done already and nothing is
    // read.
    while (!c.parser.is_done()) {
        c.parser.get().body().data = piece.data();
        c.parser.get().body().size = piece.size();
        c.arm_deadline();
        auto [ec, ignored] = co_await beast_http::async_read_some(c.stream, c.buffer, c.parser, use_tuple);
        // need_buffer only says that `piece` is full while more body is waiting; the next call
        // fetches the rest.
        if (ec && ec != beast_http::error::need_buffer) fail(ec, "reading the reply body");
        // The parser lowers body().size to the space still free: 16379 left of 16384 means 5 bytes
        // arrived.
        if (std::size_t got = piece.size() - c.parser.get().body().size; got > 0) {
            piece.resize(got);
            co_return piece;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::string> UnixReply::read_to_end(std::size_t limit) {
    std::string body;
    while (auto piece = co_await read_some()) {
        // `body` never exceeds `limit`, so the subtraction cannot wrap. With limit 10 and 6 bytes
        // held, a piece of 5 is more than the 4 left and throws before it is appended.
        if (piece->size() > limit - body.size())
            throw Error::from(TransportError(fmt::format("the reply body is larger than {} bytes", limit)));
        body += *piece;
    }
    co_return body;
}

UnixClient::UnixClient(asio::any_io_executor executor, std::filesystem::path socket_path)
    : executor_(std::move(executor)), socket_path_(std::move(socket_path)) {}

asio::awaitable<UnixReply> UnixClient::request(UnixRequest request, Deadline deadline) const {
    check_method(request.method);
    // check_target() accepts an empty string, as it has no bad byte, so emptiness is tested here.
    if (request.target.empty()) throw Error::from(InvalidRequestError("empty request target"));
    check_target(request.target);
    check_headers(request.headers);
    auto path = socket_path_;
    auto connection = std::make_unique<UnixReply::Connection>(executor_, deadline);
    auto message = to_beast(std::move(request));

    auto connecting = fmt::format("connecting to {}", path.string());
    asio::local::stream_protocol::endpoint endpoint;
    // The endpoint constructor throws when the path is too long for a socket address; this turns
    // that into the same report as a failed connect.
    try {
        endpoint = asio::local::stream_protocol::endpoint(path.string());
    } catch (const boost::system::system_error& e) {
        fail(e.code(), connecting);
    }
    connection->arm_deadline();
    if (auto [ec] = co_await connection->stream.async_connect(endpoint, use_tuple); ec) fail(ec, connecting);

    connection->arm_deadline();
    if (auto [ec, n] = co_await beast_http::async_write(connection->stream, message, use_tuple); ec)
        fail(ec, "sending the request");

    // A reply to HEAD announces a body that never follows.
    if (message.method() == beast_http::verb::head) connection->parser.skip(true);
    connection->arm_deadline();
    if (auto [ec, n] = co_await beast_http::async_read_header(connection->stream, connection->buffer, connection->parser, use_tuple); ec)
        fail(ec, "reading the reply head");
    for (const auto& field : connection->parser.get())
        connection->headers.add(std::string(field.name_string()), std::string(field.value()));
    co_return UnixReply(std::move(connection));
}

asio::awaitable<Response> UnixClient::send(UnixRequest request, Deadline deadline) const {
    auto reply = co_await this->request(std::move(request), deadline);
    Response response;
    response.status = reply.status();
    // Copied, because `reply` and its connection end with this coroutine.
    response.headers = reply.headers();
    response.body = co_await reply.read_to_end();
    co_return response;
}

void ensure_success(const Response& response) {
    if (response.status < 200 || response.status > 299) throw Error::from(StatusError(response.status, response.body));
}

}  // namespace vz::http
