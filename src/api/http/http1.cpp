#include "api/http/extract.hpp"
#include "api/http/log_target.hpp"
#include "api/http/protocols.hpp"
#include "api/http/replies_owed.hpp"
#include "api/http/request_budget.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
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

// Writes and reads are tried at once on the non-blocking socket; only what it
// cannot take or give yet is awaited.

void throw_unless_would_block(const boost::system::error_code& ec) {
    if (ec != asio::error::would_block) throw boost::system::system_error(ec);
}

// The serializer's message, or with `header_only` its header alone.
template <class Body>
asio::awaitable<void> send_message(Socket& socket, bh::response_serializer<Body>& serializer, bool header_only) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    boost::system::error_code ec;
    if (header_only)
        bh::write_header(socket, serializer, ec);
    else
        bh::write(socket, serializer, ec);
    if (!ec) co_return;
    throw_unless_would_block(ec);
    if (header_only)
        co_await bh::async_write_header(socket, serializer, kAwait);
    else
        co_await bh::async_write(socket, serializer, kAwait);
}

template <class Buffers>
asio::awaitable<void> send_buffers(Socket& socket, const Buffers& buffers) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    boost::system::error_code ec;
    const std::size_t sent = asio::write(socket, buffers, ec);
    if (!ec) co_return;
    throw_unless_would_block(ec);
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    co_await asio::async_write(socket, rest, kAwait);
}

// A client that keeps requests coming (pipelined) could be served without
// the connection ever waiting, holding its worker thread; after this many
// requests in a row read without a wait, the connection lets others run.
constexpr int kRequestsBeforeYield = 16;
// Likewise a body that keeps coming: after this many bytes read without a
// wait, the connection lets others run before it reads on.
constexpr std::size_t kBytesBeforeYield = 64 * 1024;

// The connection's one time limit: what it waits for (a request, or the
// peer taking a reply) must come by its due time, unless it is paused (while
// a handler runs, or an event stream is sent, which loses events rather than
// waits for a peer that lags). Setting the due time costs no timer operation:
// the one timer wakes at the due time it knew, or a time-out after it was
// paused, which no later due time precedes, and looks again.
class ConnectionWatch {
public:
    enum class Phase { request, reply };

    ConnectionWatch(rt::Clock::time_point first_due, rt::Duration timeout) : timeout_(timeout), due_(first_due) {}

    void expect(Phase phase, rt::Clock::time_point due) {
        phase_ = phase;
        due_ = due;
        paused_ = false;
    }
    void expect(Phase phase) { expect(phase, rt::Clock::now() + timeout_); }
    void pause() { paused_ = true; }

    // Completes when what was expected did not come in time.
    asio::awaitable<Phase> run(Socket::executor_type executor) {
        asio::steady_timer timer(executor);
        for (;;) {
            const auto now = rt::Clock::now();
            if (!paused_ && now >= due_) co_return phase_;
            timer.expires_at(paused_ ? now + timeout_ : due_);
            co_await timer.async_wait(kAwait);
        }
    }

private:
    const rt::Duration timeout_;
    Phase phase_ = Phase::request;
    rt::Clock::time_point due_;
    bool paused_ = false;
};

// Counts the body buffer of the request being read against the connection,
// until the request is handed on.
class BodyHold {
public:
    explicit BodyHold(HeldRequestBytes& held) : held_(held) {}
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    ~BodyHold() { release(); }

    // Takes, once the head is read, what the body's buffer holds or is about
    // to take for the length the head declares; false when refused.
    bool follow(const bh::request_parser<bh::string_body>& parser) {
        if (!parser.is_header_done()) return true;
        std::size_t needed = parser.get().body().capacity();
        if (const auto length = parser.content_length()) needed = std::max(needed, static_cast<std::size_t>(*length));
        if (needed <= charged_) return true;
        if (held_.take(needed - charged_) != HeldRequestBytes::Outcome::taken) return false;
        charged_ = needed;
        return true;
    }
    void release() noexcept { held_.give_back(std::exchange(charged_, 0)); }

private:
    HeldRequestBytes& held_;
    std::size_t charged_ = 0;
};

// Whether the request's head asks for an interim answer before its body.
bool expects_continue(const bh::request_parser<bh::string_body>& parser) {
    const auto it = parser.get().find(bh::field::expect);
    return it != parser.get().end() && beast::iequals(it->value(), "100-continue");
}

struct ReadOutcome {
    boost::system::error_code ec;
    // The body would go past what the connection's user may hold.
    bool refused = false;
};

// Reads one request into `parser`, as beast's async_read does (end_of_stream
// when the peer closed between requests), counting its body with `hold` and
// sending the interim answer a client that waits for it asks for. `unwaited`
// counts the requests in a row that were there without a wait.
asio::awaitable<ReadOutcome> read_request(Socket& socket, beast::flat_buffer& buffer,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
                                          bh::request_parser<bh::string_body>& parser, int& unwaited,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
                                          BodyHold& hold) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the request's hold, held by the coroutine that awaits this at once
    if (++unwaited == kRequestsBeforeYield) {
        unwaited = 0;
        co_await asio::post(kAwait);
    }
    bool head_seen = false;
    std::size_t read_unwaited = 0;
    for (;;) {
        boost::system::error_code ec;
        read_unwaited += bh::read_some(socket, buffer, parser, ec);
        if (ec == asio::error::would_block) {
            unwaited = 0;
            read_unwaited = 0;
            co_await readable(socket);
            continue;
        }
        if (ec || parser.is_done()) co_return ReadOutcome{ec};
        if (!hold.follow(parser)) co_return ReadOutcome{{}, true};
        if (!head_seen && parser.is_header_done()) {
            head_seen = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (expects_continue(parser)) co_await send_buffers(socket, asio::buffer(kContinue));
        }
        if (read_unwaited >= kBytesBeforeYield) {
            read_unwaited = 0;
            co_await asio::post(kAwait);
        }
    }
}

// Each piece counts against the connection while it is sent; a stream whose
// next piece its user may not hold ends there (false). The reply owed is
// paid once the stream's head has been written.
asio::awaitable<bool> write_stream(Socket& socket, ApiResponse& reply, bool keep_alive, bool head,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
                                   HeldRequestBytes& held, std::optional<RepliesOwed::Owed> owed) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's count, held by the coroutine that awaits this at once
    bh::response<bh::empty_body> out;
    set_headers(out, reply, keep_alive);
    out.chunked(true);
    bh::response_serializer<bh::empty_body> serializer(out);
    co_await send_message(socket, serializer, true);
    owed.reset();
    if (head) co_return true;
    while (auto piece = co_await reply.stream->next()) {
        if (!held.take_reply(piece->size())) {
            kLog.debug("Ending a stream whose user holds too much");
            co_return false;
        }
        co_await send_buffers(socket, bh::make_chunk(asio::buffer(*piece)));
        held.give_back_reply(piece->size());
    }
    co_await send_buffers(socket, bh::make_chunk_last());
    co_return true;
}

// A reply with a body (not a stream).
asio::awaitable<void> write_reply(Socket& socket, ApiResponse& reply, bool keep_alive, bool head) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    if (head) {
        bh::response<bh::empty_body> out;
        set_headers(out, reply, keep_alive);
        out.content_length(reply.body.size());
        bh::response_serializer<bh::empty_body> serializer(out);
        co_await send_message(socket, serializer, true);
        co_return;
    }
    bh::response<bh::string_body> out;
    set_headers(out, reply, keep_alive);
    out.body() = std::move(reply.body);
    out.prepare_payload();
    bh::response_serializer<bh::string_body> serializer(out);
    co_await send_message(socket, serializer, false);
}

// Reads and drops what the client still sends (the rest of a refused body),
// so that it can finish sending and read the reply, up to a bound.
asio::awaitable<void> drain(Socket& socket) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;
    std::array<char, 64 * 1024> scratch;
    for (std::size_t total = 0; total < kDrainLimit;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(kAwait));
        if (ec) co_return;
        total += n;
    }
}

// A request whose transfer coding does not end in chunked has no length a
// server can trust: it is refused and the connection closed.
bool unframed(const bh::request_parser<bh::string_body>& parser) {
    return parser.get().find(bh::field::transfer_encoding) != parser.get().end() && !parser.chunked();
}

// A request body the connection cannot hold: answered, and the connection
// closed, since the rest of the body cannot be skipped.
asio::awaitable<void> refuse_body(Socket& socket) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket, held by its coroutine, which awaits this at once
    auto refusal = over_share_reply();
    co_await write_reply(socket, refusal, false, false);
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
}

// The request the connection is answering, as its branches see it: whether
// its handler runs, and its reply owed. The connection's coroutine keeps it,
// so that a handler cut off at the stop is still answered.
struct Underway {
    bool handling = false;
    bool head = false;
    std::optional<RepliesOwed::Owed> owed;
};

asio::awaitable<void> serve_requests(Socket& socket, beast::flat_buffer& buffer, const Router& router,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's socket, buffer and router, held by its coroutine, which awaits this at once
                                     std::shared_ptr<const UdsConnectInfo> info, ConnectionWatch& watch,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's watch, held by the coroutine that awaits this
                                     Underway& underway,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's request under way, held by the coroutine that awaits this
                                     std::shared_ptr<RequestBudget> budget, std::shared_ptr<RepliesOwed> replies) {
    HeldRequestBytes held(std::move(budget), share_user(info->peer_cred), 2 * kBodyLimit);
    int unwaited = 0;
    for (;;) {
        bh::request_parser<bh::string_body> parser;
        parser.body_limit(kBodyLimit);
        BodyHold hold(held);
        const auto [ec, refused] = co_await read_request(socket, buffer, parser, unwaited, hold);
        // A request read is owed its reply until that has been written; the
        // connection's first takes over what its acceptance owed.
        if (ec == bh::error::end_of_stream) underway.owed.reset();
        else underway.owed = owe(replies, *info);
        if (refused) {
            watch.expect(ConnectionWatch::Phase::reply);
            co_return co_await refuse_body(socket);
        }
        if (ec == bh::error::end_of_stream) co_return;
        const bool too_large = ec == bh::error::body_limit;
        if (ec && !too_large) throw boost::system::system_error(ec);
        if (unframed(parser)) {
            auto refusal = ApiResponse::text(400, "Transfer-Encoding must end in chunked");
            watch.expect(ConnectionWatch::Phase::reply);
            co_await write_reply(socket, refusal, false, false);
            boost::system::error_code ignored;
            socket.shutdown(Socket::shutdown_send, ignored);
            co_return;
        }
        const bool head = parser.get().method() == bh::verb::head;
        underway.head = head;
        watch.pause();
        hold.release();
        // The reply is counted against the peer as soon as its handler has
        // made it, before anything else runs.
        underway.handling = true;
        ApiResponse reply = co_await answer(router, to_api_request(parser.get(), too_large, info), replies);
        underway.handling = false;
        // An unread rest of an oversized body cannot be skipped: the
        // connection closes after the reply; so it does once the daemon is
        // stopping.
        const bool keep_alive = parser.get().keep_alive() && !too_large && !(replies && replies->stopping());
        if (reply.stream && !reply.stream->taken_in_time())
            watch.pause();
        else
            watch.expect(ConnectionWatch::Phase::reply);
        if (reply.stream) {
            if (!co_await write_stream(socket, reply, keep_alive, head, held, std::move(underway.owed))) co_return;
        } else {
            const std::size_t reply_bytes = hold_reply(held, reply);
            co_await write_reply(socket, reply, keep_alive, head);
            held.give_back_reply(reply_bytes);
        }
        underway.owed.reset();
        if (!keep_alive) {
            boost::system::error_code ignored;
            socket.shutdown(Socket::shutdown_send, ignored);
            watch.expect(ConnectionWatch::Phase::reply);
            if (too_large) co_await drain(socket);
            co_return;
        }
        watch.expect(ConnectionWatch::Phase::request);
    }
}

// Completes when the stop cuts off the peer's handler while it runs. (None
// starts once the stop has begun: a later cut-off finds none.)
asio::awaitable<void> handler_cut_off(std::shared_ptr<RepliesOwed> replies, std::shared_ptr<const UdsConnectInfo> info,
                                      const Underway& underway) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's request under way, held by the coroutine that awaits this
    if (replies) {
        co_await replies->cut_off(info.get());
        if (underway.handling) co_return;
    }
    co_await wait_for_good(co_await asio::this_coro::executor);
}

// Answers the request whose handler was cut off, and closes the connection.
// (A handler that ended all the same as it was cut off had its own reply
// written, or begun.)
asio::awaitable<void> answer_cut_off(Socket& socket, ConnectionWatch& watch, Underway& underway) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's socket, watch and request under way, held by the coroutine that awaits this at once
    if (!underway.handling) co_return;
    ApiResponse reply = stopped_reply();
    watch.expect(ConnectionWatch::Phase::reply);
    co_await rt::select_biased(write_reply(socket, reply, false, underway.head), watch.run(socket.get_executor()));
    underway.owed.reset();
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace

// A request (head and body) must come within the head time-out of the
// connection's start or the reply before it, and a reply be taken within it.
// A client that leaves before its reply abandons the request: the handler is
// cancelled with the connection.
asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const Router& router,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's socket, buffer and router, held by its coroutine, which awaits this at once
                                  std::shared_ptr<const UdsConnectInfo> info, HeadDeadline deadline,
                                  std::shared_ptr<RequestBudget> budget, std::shared_ptr<RepliesOwed> replies,
                                  std::optional<RepliesOwed::Owed> accepted) {
    ConnectionWatch watch(deadline.first, deadline.after_reply);
    Underway underway{.owed = std::move(accepted)};
    auto ended = co_await rt::select_biased(serve_requests(socket, buffer, router, info, watch, underway, std::move(budget),
                                                           replies),
                                            watch.run(socket.get_executor()), peer_closed(socket),
                                            handler_cut_off(replies, info, underway));
    if (ended.index() == 3) co_return co_await answer_cut_off(socket, watch, underway);
    if (ended.index() != 1) co_return;
    if (ended.get<1>() == ConnectionWatch::Phase::request)
        kLog.debug("Closing a connection that sent no complete request in time");
    else
        kLog.debug("Closing a connection that did not take its reply in time");
}

}  // namespace vz::api::http
