#include "api/http/extract.hpp"
#include "api/http/protocols.hpp"

#include "api/http/log_target.hpp"
#include "api/http/request_budget.hpp"
#include "error/error.hpp"
#include "logging/task_context.hpp"
#include "runtime/select.hpp"
#include "runtime/task_executor.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace vz::api::http {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kWriteBatch = 64 * 1024;
// A frame of the default maximum size with its header.
constexpr std::size_t kMaxFrame = 16 * 1024 + 9;
// Reply bytes a connection holds for a peer that does not read them before
// it starts no further handler; and how many handlers it runs at once (each
// may yet add a reply of its own).
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
constexpr std::size_t kRunningLimit = 8;
// Request bytes (header fields, and body bytes not yet handed to a handler)
// a connection holds at once over all its streams: two bodies of the largest
// size and their heads. A body that would go past them is refused as too
// large; a head, or anything past its user's share, has its stream refused.
constexpr std::size_t kRequestBytesLimit = 2 * kBodyLimit + 64 * 1024;
// How long a connection waits at the stop for its peer to hang up, from the
// stop or from the last answer it wrote, whichever is later.
constexpr rt::Duration kLinger = std::chrono::seconds(1);

struct Stream {
    Stream(std::int32_t stream_id, rt::Clock::time_point request_due, const Socket::executor_type& executor)
        : id(stream_id), due(request_due), room(executor) {}

    std::int32_t id;
    ApiRequest request;
    bool head = false;
    // When an unfinished request is given up, and whether it is complete (it
    // then counts as an open request), or was refused.
    rt::Clock::time_point due;
    bool complete = false;
    bool refused = false;
    // The bytes of the request's header fields and of its body's buffer,
    // counted against the connection.
    std::size_t head_bytes = 0;
    std::size_t body_bytes = 0;
    // The body still to hand to nghttp2, and whether it is complete. A
    // streamed body holds one piece at a time. Whether the body is streamed,
    // and whether its bytes count against the user's share (all but a
    // refusal's).
    std::string out;
    std::size_t out_offset = 0;
    bool out_done = false;
    bool streamed = false;
    bool counted = true;
    // Whether the peer must keep taking the body (all but an event stream's).
    bool timed = true;
    // Woken when `out` has all been handed to nghttp2.
    asio::steady_timer room;
    // Shared with the request's coroutine, whose frame clears its slot only
    // after the stream may already be gone.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    // From the end of the request until its reply has been written.
    std::optional<RepliesOwed::Owed> owed;
    // Its handler runs; the stop cut it off.
    bool handling = false;
    bool cut = false;
};

// One HTTP/2 connection: nghttp2's session fed from the socket, its output
// written by one writer, one coroutine per request. Everything runs on the
// connection task's strand. The requests' coroutines share the session and
// may outlive the connection's own coroutine, so the session owns its
// socket; it closes it when the connection ends.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, std::shared_ptr<const Router> router, std::shared_ptr<const UdsConnectInfo> info,
            HeadDeadline deadline, std::shared_ptr<RequestBudget> budget, std::shared_ptr<RepliesOwed> replies,
            std::optional<RepliesOwed::Owed> accepted, std::shared_ptr<log::RepeatedLine> failures)
        : socket_(std::move(socket)),
          router_(std::move(router)),
          info_(std::move(info)),
          held_(std::move(budget), share_user(info_->peer_cred), kRequestBytesLimit),
          replies_(std::move(replies)),
          connection_(std::move(accepted)),
          failures_(std::move(failures)),
          head_timeout_(deadline.after_reply),
          idle_since_(deadline.first - deadline.after_reply),
          answered_(socket_.get_executor()),
          settled_(socket_.get_executor()),
          wake_(socket_.get_executor()),
          flushed_(socket_.get_executor()),
          connection_context_(log::fork_task_context()) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    }
    ~Session() { nghttp2_session_del(session_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    asio::awaitable<void> run(std::string received) {
        auto self = shared_from_this();
        // The requests' coroutines are not among this frame's waits: when
        // the connection's task is dropped at shutdown, this frame is
        // destroyed without resuming and nothing else would cancel them. A
        // request left waiting for good would keep the session, and with it
        // the router's state and its telemetry handle, alive, and the
        // process would never end.
        struct CancelStreams {
            Session& session;
            ~CancelStreams() {
                rt::detail::RunWhileDropped cancelling;
                session.finish();
            }
        } cancel_streams{*this};
        if (feed(received))
            co_await rt::select_biased(holding(self, read_loop()), holding(self, write_loop()),
                                       holding(self, time_limits()), holding(self, cut_off_handlers()),
                                       holding(self, closing()));
    }

private:
    // A dropped task's select branches may be destroyed after its frames,
    // the session's last owner among them: each branch keeps the session
    // for what its frames touch as they go (the flush's end, say).
    static asio::awaitable<void> holding(std::shared_ptr<Session> self, asio::awaitable<void> branch) {
        co_await std::move(branch);
    }

    // ---- input ---------------------------------------------------------------

    bool feed(std::string_view bytes) {
        const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size());
        rethrow_failure();
        wake();
        return rv >= 0;
    }

    // Ends when the peer closes or breaks the protocol; the writer then
    // sends what is left. A peer that only shut down its sending side has
    // its complete requests answered first, unless it hangs up meanwhile.
    asio::awaitable<void> read_loop() {
        std::array<char, 16 * 1024> buffer;
        for (;;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) {
                co_await rt::select_biased(answered(), peer_closed(socket_));
                break;
            }
            if (ec) throw boost::system::system_error(ec);
            if (!feed(std::string_view(buffer.data(), n))) break;
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
        }
        // Flush what is queued (a GOAWAY, say) before the connection ends.
        co_await flush();
    }

    // Completes once no complete request is open.
    asio::awaitable<void> answered() {
        while (open_requests_ > 0) {
            answered_.expires_at(asio::steady_timer::time_point::max());
            co_await answered_.async_wait(asio::as_tuple(asio::use_awaitable));
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
    }

    // Resets the streams whose request is not complete a head time-out after
    // it began; ends once the connection has gone without an open request
    // for the head time-out, or has held a reply body of which the peer took
    // nothing for as long (an event stream's pieces do not count: a stream
    // that lags loses events instead; a body streamed to be taken in time
    // does). One timer for the connection: it wakes at the earliest of
    // these, and at least once per time-out, which no due time set meanwhile
    // precedes.
    asio::awaitable<void> time_limits() {
        for (;;) {
            const auto now = rt::Clock::now();
            const auto unfinished_due = reset_unfinished(now);
            const auto idle_due = idle_since_ + head_timeout_;
            if (open_requests_ == 0 && now >= idle_due) {
                kLog.debug("Closing a connection that sent no complete request head in time");
                co_return;
            }
            const auto reply_due = last_taken_ + head_timeout_;
            if (unsent_body_bytes_ > 0 && now >= reply_due) {
                kLog.debug("Closing a connection that took none of its replies in time");
                co_return;
            }
            const auto due = open_requests_ == 0 ? idle_due : unsent_body_bytes_ > 0 ? reply_due : now + head_timeout_;
            co_await rt::sleep_until(std::min(unfinished_due, due));
        }
    }

    // Resets the unfinished requests due by `now`; when the next one is due.
    // Streams begin in the order of their ids, and so fall due in it.
    rt::Clock::time_point reset_unfinished(rt::Clock::time_point now) {
        for (auto& [id, stream] : streams_) {
            if (stream->complete || stream->due == rt::Clock::time_point::max()) continue;
            if (stream->due > now) return stream->due;
            stream->due = rt::Clock::time_point::max();
            kLog.debug({log::field("stream", id)}, "Resetting a stream whose request did not end in time");
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            wake();
        }
        return rt::Clock::time_point::max();
    }

    // Once the stop cuts off this peer's handlers, cancels those running; each
    // is answered stopped_reply(). Never ends by itself.
    asio::awaitable<void> cut_off_handlers() {
        if (replies_) {
            co_await replies_->cut_off(info_.get());
            for (auto& [id, stream] : streams_) {
                if (!stream->handling) continue;
                stream->cut = true;
                stream->cancel->emit(asio::cancellation_type::terminal);
            }
        }
        co_await wait_for_good(socket_.get_executor());
    }

    // From the stop on: tells the peer with a GOAWAY to start no more
    // requests and to close the connection, while still taking those it has
    // sent (each is answered that the daemon is stopping); and ends the
    // connection once the peer has had every answer and a moment to hang up
    // itself. The stop waits for this: the daemon's end closes whatever is
    // still open, and a peer still sending then (its acknowledgement of the
    // server's settings, which it may send only as it reads the reply) sees
    // the connection reset, and curl reports a failure in place of the
    // answer it had. A connection whose open requests are event streams,
    // which never end by themselves, is not waited for.
    asio::awaitable<void> closing() {
        if (!replies_) co_await wait_for_good(socket_.get_executor());
        co_await replies_->stopped();
        const auto stopped_at = rt::Clock::now();
        nghttp2_submit_shutdown_notice(session_);
        wake();
        for (;;) {
            while (open_requests_ > open_untimed_) {
                settled_.expires_at(asio::steady_timer::time_point::max());
                co_await settled_.async_wait(asio::as_tuple(asio::use_awaitable));
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
            }
            if (open_untimed_ > 0) {
                connection_.reset();
                co_await wait_for_good(socket_.get_executor());
            }
            const auto due = std::max(stopped_at, idle_since_) + kLinger;
            if (rt::Clock::now() >= due) {
                kLog.debug("Closing a connection whose peer did not hang up at the stop");
                co_return;
            }
            co_await rt::sleep_until(due);
        }
    }

    // ---- output --------------------------------------------------------------

    void wake() {
        dirty_ = true;
        wake_.cancel();
    }

    // Writes everything nghttp2 has to send, in batches of about
    // kWriteBatch bytes: a long body neither waits until all its frames are
    // copied nor needs a buffer of its size. One flush runs at a time (the
    // reader's last one waits for the writer's), so that batches never
    // interleave on the socket.
    asio::awaitable<void> flush() {
        while (flushing_) {
            flushed_.expires_at(asio::steady_timer::time_point::max());
            co_await flushed_.async_wait(asio::as_tuple(asio::use_awaitable));
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        flushing_ = true;
        struct Done {
            Session& session;
            ~Done() {
                session.flushing_ = false;
                session.flushed_.cancel();
            }
        } done{*this};
        for (;;) {
            batch_.clear();
            while (batch_.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) {
                    rethrow_failure();
                    throw Error(nghttp2_strerror(static_cast<int>(n)));
                }
                if (n == 0) break;
                batch_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            // The replies whose last frame (an event stream's head) is in
            // the batch are paid once it has been written.
            auto paid = std::exchange(sent_replies_, {});
            if (batch_.empty()) co_return;
            co_await asio::async_write(socket_, asio::buffer(batch_), asio::use_awaitable);
        }
    }

    asio::awaitable<void> write_loop() {
        batch_.reserve(kWriteBatch + kMaxFrame);
        for (;;) {
            dirty_ = false;
            co_await flush();
            if (dirty_) continue;
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
            wake_.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec && ec != asio::error::operation_aborted) throw boost::system::system_error(ec);
            // A cancellation of the writer itself ends it.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

    void finish() {
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        pending_.clear();
        sent_replies_.clear();
        connection_.reset();
        auto streams = std::exchange(streams_, {});
        for (auto& [id, stream] : streams) stream->cancel->emit(asio::cancellation_type::terminal);
    }

    // ---- requests ------------------------------------------------------------

    // Starts the complete requests waiting their turn while the connection
    // runs fewer handlers, and holds fewer reply bytes, than its limits.
    void start_pending() {
        while (!closed_ && !pending_.empty() && running_ < kRunningLimit && out_bytes_ < kOutputLimit) {
            auto stream = std::move(pending_.front());
            pending_.pop_front();
            dispatch(std::move(stream));
        }
    }

    void dispatch(std::shared_ptr<Stream> stream) {
        ++running_;
        release(*stream);
        auto signal = stream->cancel;
        auto slot = signal->slot();
        std::weak_ptr<Session> weak = weak_from_this();
        const std::int32_t id = stream->id;
        // Each request runs as a part of the connection's task with a
        // logging context of its own, forked from the connection's whichever
        // stream's work calls this: its spans are its alone, and it works for
        // the connection's peer until it ends, also after the connection.
        const log::TaskContextScope connection(connection_context_);
        asio::co_spawn(rt::part_executor(socket_.get_executor()), respond(shared_from_this(), std::move(stream)),
                       asio::bind_cancellation_slot(slot, [signal, weak, id, failures = failures_](
                                                              const std::exception_ptr& failure) {
                           if (!failure) return;
                           auto text = serve_failure_text(failure);
                           if (!text) return;
                           log_serve_failure(*failures, "failed to answer a request", *text);
                           if (auto session = weak.lock()) session->reset(id, NGHTTP2_INTERNAL_ERROR);
                       }));
    }

    // A stream whose responder failed, or whose next piece its user may not
    // hold, is reset.
    void reset(std::int32_t id, std::uint32_t error) {
        if (closed_ || !streams_.contains(id)) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
        wake();
    }

    // The stream's request no longer counts against the connection.
    void release(Stream& stream) noexcept {
        held_.give_back(std::exchange(stream.head_bytes, 0) + std::exchange(stream.body_bytes, 0));
    }

    // Drops a body past the limits; the handler answers it as too large.
    void drop_body(Stream& stream) {
        stream.request.body_too_large = true;
        held_.give_back(std::exchange(stream.body_bytes, 0));
        std::string().swap(stream.request.body);
    }

    // A request the connection cannot hold: its stream is reset as refused
    // (not processed, so the peer may ask again), and whatever else arrives
    // for it is dropped.
    void refuse(Stream& stream) {
        release(stream);
        stream.refused = true;
        stream.due = rt::Clock::time_point::max();
        stream.request = ApiRequest();
        kLog.debug({log::field("stream", stream.id)}, "Refusing a stream whose request the connection cannot hold");
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
        wake();
    }

    bool gone(const Stream& stream) const { return closed_ || !streams_.contains(stream.id); }

    // `n` bytes of the stream's reply are no longer held (taken, or dropped
    // with the stream).
    void let_go(const Stream& stream, std::size_t n) noexcept {
        out_bytes_ -= n;
        if (stream.counted) held_.give_back_reply(n);
        if (stream.timed) unsent_body_bytes_ -= n;
    }

    // `n` more bytes of a body the peer must keep taking.
    void owe_unsent(std::size_t n) {
        if (unsent_body_bytes_ == 0) last_taken_ = rt::Clock::now();
        unsent_body_bytes_ += n;
    }

    void handler_done() {
        --running_;
        start_pending();
    }

    static asio::awaitable<void> respond(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
        // The handler counts as running until its reply is submitted.
        struct Running {
            Session* session;
            ~Running() {
                if (session) session->handler_done();
            }
        } running{self.get()};
        // The request (and with it a body the handler may wipe) moves to the
        // handler: the stream keeps no copy. Its reply is counted as soon as
        // the handler has made it, before anything else runs.
        ApiResponse reply;
        stream->handling = true;
        try {
            reply = co_await answer(*self->router_, std::move(stream->request), self->replies_);
        } catch (...) {
            if (!stream->cut) throw;
        }
        stream->handling = false;
        if (stream->cut) reply = stopped_reply();
        if (self->gone(*stream)) co_return;
        self->submit(*stream, reply);
        if (reply.stream) self->sent_with_next_batch(*stream);
        std::exchange(running.session, nullptr)->handler_done();
        if (!reply.stream || stream->head) co_return;
        // A streamed body is pulled one piece at a time, once the piece
        // before has been handed to nghttp2, which takes it as the peer's
        // flow-control window and the socket allow. Pieces not pulled
        // meanwhile wait in the body's own bounded queue.
        for (;;) {
            while (stream->out_offset < stream->out.size()) {
                stream->room.expires_at(asio::steady_timer::time_point::max());
                co_await stream->room.async_wait(asio::as_tuple(asio::use_awaitable));
                if (self->gone(*stream)) co_return;
            }
            auto piece = co_await reply.stream->next();
            if (self->gone(*stream)) co_return;
            if (!piece) break;
            if (!self->held_.take_reply(piece->size())) {
                kLog.debug({log::field("stream", stream->id)}, "Ending a stream whose user holds too much");
                self->reset(stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
                co_return;
            }
            self->out_bytes_ += piece->size();
            if (stream->timed) self->owe_unsent(piece->size());
            stream->out = std::move(*piece);
            nghttp2_session_resume_data(self->session_, stream->id);
            self->wake();
        }
        stream->out_done = true;
        nghttp2_session_resume_data(self->session_, stream->id);
        self->wake();
    }

    static nghttp2_nv field(std::string_view name, std::string_view value) {
        // nghttp2 copies the names and values it is given.
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    }

    void submit(Stream& stream, ApiResponse& reply) {
        stream.streamed = reply.stream != nullptr;
        stream.timed = !stream.streamed || reply.stream->taken_in_time();
        if (stream.streamed && !stream.timed) {
            ++open_untimed_;
            settled_.cancel();
        }
        if (!stream.streamed && !stream.head) stream.counted = hold_reply(held_, reply) > 0;
        std::array<char, 8> status{};
        std::array<char, 24> length{};
        nva_.clear();
        nva_.push_back(field(":status", std::string_view(status.data(), fmt::format_to_n(status.data(), status.size(), "{}", reply.status).size)));
        for (const auto& [name, value] : reply.headers) nva_.push_back(field(name, value));
        if (!reply.stream)
            nva_.push_back(field("content-length", std::string_view(length.data(), fmt::format_to_n(length.data(), length.size(), "{}", reply.body.size()).size)));
        if (!stream.streamed && !stream.head) {
            out_bytes_ += reply.body.size();
            owe_unsent(reply.body.size());
            stream.out = std::move(reply.body);
            stream.out_done = true;
        }
        const bool no_body = stream.head || (!stream.streamed && stream.out.empty());
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &read_body;
        const int rv =
            nghttp2_submit_response(session_, stream.id, nva_.data(), nva_.size(), no_body ? nullptr : &provider);
        if (rv != 0) throw Error(nghttp2_strerror(rv));
        wake();
    }

    // The stream's reply is paid once the next batch has been written: that
    // of its last frame, or its head's for an event stream.
    void sent_with_next_batch(Stream& stream) {
        if (!stream.owed) return;
        sent_replies_.push_back(std::move(*stream.owed));
        stream.owed.reset();
        wake();
    }

    // Hands nghttp2 as much of the body as it asks for, and releases what it took.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        return guarded(user_data, [&](Session& self) -> ssize_t {
            auto& stream = *static_cast<Stream*>(source->ptr);
            const std::size_t n = std::min(length, stream.out.size() - stream.out_offset);
            std::memcpy(buf, stream.out.data() + stream.out_offset, n);
            stream.out_offset += n;
            self.let_go(stream, n);
            if (n > 0) self.last_taken_ = rt::Clock::now();
            if (stream.out_offset == stream.out.size()) {
                std::string().swap(stream.out);
                stream.out_offset = 0;
                if (stream.out_done) {
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                } else {
                    stream.room.cancel();
                    if (n == 0) return NGHTTP2_ERR_DEFERRED;
                }
            }
            self.start_pending();
            return static_cast<ssize_t>(n);
        });
    }

    // ---- nghttp2 callbacks -------------------------------------------------

    static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

    // No exception passes through nghttp2: one thrown in a callback fails
    // the callback, and is thrown again once nghttp2 has returned.
    template <class F>
    static auto guarded(void* user_data, F&& callback) -> decltype(callback(of(user_data))) {
        try {
            return callback(of(user_data));
        } catch (...) {
            of(user_data).failure_ = std::current_exception();
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    void rethrow_failure() {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return guarded(user_data, [&](Session& self) {
            if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
            auto stream = std::make_shared<Stream>(frame->hd.stream_id, rt::Clock::now() + self.head_timeout_,
                                                   self.socket_.get_executor());
            stream->request.connect_info = self.info_;
            self.streams_.emplace(stream->id, std::move(stream));
            return 0;
        });
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        return guarded(user_data, [&](Session& self) {
            Stream* stream = self.find(frame->hd.stream_id);
            if (!stream || stream->refused) return 0;
            if (self.held_.take(namelen + valuelen) != HeldRequestBytes::Outcome::taken) {
                self.refuse(*stream);
                return 0;
            }
            stream->head_bytes += namelen + valuelen;
            const std::string_view key(reinterpret_cast<const char*>(name), namelen);
            const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
            ApiRequest& request = stream->request;
            if (key == ":method") {
                request.method = std::string(text);
                stream->head = text == "HEAD";
            } else if (key == ":path") {
                const std::size_t question = text.find('?');
                request.path = std::string(text.substr(0, question));
                if (question != std::string_view::npos) request.query = std::string(text.substr(question + 1));
            } else if (key == "content-type") {
                request.content_type = std::string(text);
            }
            return 0;
        });
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        return guarded(user_data, [&](Session& self) {
            Stream* stream = self.find(stream_id);
            if (!stream || stream->refused || stream->request.body_too_large) return 0;
            std::string& body = stream->request.body;
            const std::size_t size = body.size() + len;
            if (size > kBodyLimit) {
                self.drop_body(*stream);
                return 0;
            }
            // The buffer grows as a string's does, and what it grows by is
            // counted before it is taken.
            if (size > body.capacity()) {
                const std::size_t capacity = std::min(kBodyLimit, std::max(size, 2 * body.capacity()));
                const std::size_t grown = capacity - stream->body_bytes;
                switch (self.held_.take(grown)) {
                    case HeldRequestBytes::Outcome::taken: break;
                    case HeldRequestBytes::Outcome::over_connection: self.drop_body(*stream); return 0;
                    case HeldRequestBytes::Outcome::over_share: self.refuse(*stream); return 0;
                }
                stream->body_bytes = capacity;
                body.reserve(capacity);
            }
            body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return guarded(user_data, [&](Session& self) {
            if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
            if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
            auto it = self.streams_.find(frame->hd.stream_id);
            if (it == self.streams_.end() || it->second->complete || it->second->refused) return 0;
            it->second->complete = true;
            it->second->owed = owe(self.replies_, *self.info_);
            ++self.open_requests_;
            self.pending_.push_back(it->second);
            self.start_pending();
            return 0;
        });
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        return guarded(user_data, [&](Session& self) {
            auto it = self.streams_.find(stream_id);
            if (it == self.streams_.end()) return 0;
            auto stream = it->second;
            self.streams_.erase(it);
            std::erase(self.pending_, stream);
            self.release(*stream);
            self.let_go(*stream, stream->out.size() - stream->out_offset);
            if (stream->complete && stream->streamed && !stream->timed) --self.open_untimed_;
            if (stream->complete && --self.open_requests_ == 0) {
                self.idle_since_ = rt::Clock::now();
                self.answered_.cancel();
            }
            self.settled_.cancel();
            stream->cancel->emit(asio::cancellation_type::terminal);
            self.sent_with_next_batch(*stream);
            self.start_pending();
            return 0;
        });
    }

    Socket socket_;
    std::shared_ptr<const Router> router_;
    std::shared_ptr<const UdsConnectInfo> info_;
    // What the connection holds for requests not yet handed to a handler,
    // and for their replies until nghttp2 takes them.
    HeldRequestBytes held_;
    // The replies the server owes, and those of them whose last frame is
    // in the batch being built.
    std::shared_ptr<RepliesOwed> replies_;
    std::vector<RepliesOwed::Owed> sent_replies_;
    // What the connection owes from its acceptance on: at the stop, its end
    // (see closing()).
    std::optional<RepliesOwed::Owed> connection_;
    // The server's throttle of its failure lines.
    std::shared_ptr<log::RepeatedLine> failures_;
    const rt::Duration head_timeout_;
    // Requests that are complete and whose stream is open, and since when
    // there has been none.
    std::size_t open_requests_ = 0;
    rt::Clock::time_point idle_since_;
    // Of the open requests, those answered with an event stream.
    std::size_t open_untimed_ = 0;
    // Woken when the last open request ends; when any does, or becomes an
    // event stream.
    asio::steady_timer answered_;
    asio::steady_timer settled_;
    // Complete requests waiting for their handler to start, the handlers
    // running, and the reply bytes not yet handed to nghttp2: all, and those
    // of bodies the peer must keep taking, with when the peer last took some.
    std::deque<std::shared_ptr<Stream>> pending_;
    std::size_t running_ = 0;
    std::size_t out_bytes_ = 0;
    std::size_t unsent_body_bytes_ = 0;
    rt::Clock::time_point last_taken_;
    bool dirty_ = false;
    asio::steady_timer wake_;
    bool flushing_ = false;
    asio::steady_timer flushed_;
    std::string batch_;
    // The header fields of the reply being submitted, kept for their capacity.
    std::vector<nghttp2_nv> nva_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::exception_ptr failure_;
    bool closed_ = false;
    // The connection task's logging context as the session began, which
    // every request's own is forked from.
    std::shared_ptr<log::TaskContext> connection_context_;
};

}  // namespace

asio::awaitable<void> serve_http2(Socket socket, std::string received, std::shared_ptr<const Router> router,
                                  std::shared_ptr<const UdsConnectInfo> info, HeadDeadline deadline,
                                  std::shared_ptr<RequestBudget> budget, std::shared_ptr<RepliesOwed> replies,
                                  std::optional<RepliesOwed::Owed> accepted, std::shared_ptr<log::RepeatedLine> failures) {
    auto session = std::make_shared<Session>(std::move(socket), router, std::move(info), deadline, std::move(budget),
                                             std::move(replies), std::move(accepted), std::move(failures));
    co_await session->run(std::move(received));
}

}  // namespace vz::api::http
