#include "api/http/serve.hpp"

#include "api/http/log_target.hpp"
#include "api/http/protocols.hpp"
#include "api/uds/accept_loop.hpp"
#include "logging/repeated_line.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vz::api::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

enum class Protocol { none, http1, http2 };

// Reads until the first bytes tell HTTP/2's preface from anything else (none:
// the peer closed first, or nothing telling came before `deadline`).
asio::awaitable<Protocol> detect(Socket& socket, beast::flat_buffer& buffer, rt::Clock::time_point deadline) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Protocol::http1;
        if (n == kHttp2Preface.size()) co_return Protocol::http2;
        boost::system::error_code ec;
        buffer.commit(socket.read_some(buffer.prepare(4096), ec));
        if (ec == asio::error::would_block) {
            if (!co_await readable_before(socket, deadline)) co_return Protocol::none;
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

// Whether the peer of `socket` has hung up, as its descriptor says now. The
// end of a wait for the hang-up is only a hint: a connection that closes
// passes its descriptor number, and the event loop's record of it, to the
// next one accepted, and an event of the old connection still on its way
// then ends the new one's wait. Whatever else ended it is settled here, so
// that the next wait waits: an urgent byte (which reads of the stream skip)
// is dropped, a pending error thrown.
bool hung_up(Socket& socket) {
    const int fd = socket.native_handle();
    pollfd polled{fd, POLLPRI, 0};
    while (::poll(&polled, 1, 0) < 0)
        if (errno != EINTR) throw_os_error(errno, "polling the connection");
    if ((polled.revents & POLLHUP) != 0) return true;
    if ((polled.revents & POLLERR) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            throw_os_error(errno, "reading the connection's error");
        if (error != 0) throw_os_error(error, "the connection failed");
    }
    if ((polled.revents & POLLPRI) != 0) {
        char urgent = 0;
        (void)::recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    }
    return false;
}

}  // namespace

asio::awaitable<void> readable(Socket& socket) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    auto [ec] = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> peer_closed(Socket& socket) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket, held by its coroutine, which outlives the select this runs in
    for (;;) {
        auto [ec] = co_await socket.async_wait(Socket::wait_error, asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
        if (hung_up(socket)) co_return;
    }
}

asio::awaitable<bool> readable_before(Socket& socket, rt::Clock::time_point deadline) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket, held by its coroutine, which awaits this at once
    auto woke = co_await rt::select_biased(readable(socket), rt::sleep_until(deadline));
    co_return woke.index() == 0;
}

asio::awaitable<void> wait_for_good(Socket::executor_type executor) {
    asio::steady_timer timer(executor);
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::string> serve_failure_text(const std::exception_ptr& failure) {
    if (rt::is_cancellation(failure)) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (peer_left(e.code())) return std::nullopt;
        return e.code().message();
    } catch (const Error& e) {
        // A failed system call on the connection (see hung_up), which may
        // tell that the peer went away as well.
        const auto* os = e.find<std::system_error>();
        if (os && peer_left(boost::system::error_code(os->code().value(), boost::system::system_category())))
            return std::nullopt;
        return e.alternate();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_serve_failure(log::RepeatedLine& failures, std::string_view what, std::string_view error,
                       std::string_view task) {
    failures.occur([what = std::string(what), error = std::string(error),
                    task = std::string(task)](log::RepeatedLine::Due due) {
        if (task.empty())
            kLog.error({log::field("error", error), log::field("repeated", due.occurrences)}, "{}", what);
        else
            kLog.error({log::field("error", error), log::field("task", task), log::field("repeated", due.occurrences)},
                       "{}", what);
    });
}

ApiResponse over_share_reply() {
    return ApiResponse::text(503, "Too much is held for this user's unfinished requests; try again later");
}

std::size_t hold_reply(HeldRequestBytes& held, ApiResponse& reply) {
    const std::size_t size = reply.body.size();
    if (held.take_reply(size)) return size;
    reply = over_share_reply();
    return 0;
}

namespace {

asio::awaitable<void> serve_named_connection(UniqueFd stream, std::shared_ptr<const Router> router,
                                             std::shared_ptr<const UdsConnectInfo> info,
                                             rt::Duration request_head_timeout, std::string task,
                                             std::shared_ptr<RequestBudget> budget,
                                             std::shared_ptr<RepliesOwed> replies,
                                             std::optional<RepliesOwed::Owed> accepted,
                                             std::shared_ptr<log::RepeatedLine> failures) {
    const HeadDeadline deadline{rt::Clock::now() + request_head_timeout, request_head_timeout};
    Socket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), stream.release());
    std::optional<std::string> failure;
    try {
        socket.non_blocking(true);
        beast::flat_buffer buffer;
        switch (co_await detect(socket, buffer, deadline.first)) {
            case Protocol::none: co_return;
            case Protocol::http1:
                co_await serve_http1(socket, buffer, *router, info, deadline, budget, replies, std::move(accepted));
                break;
            case Protocol::http2: {
                std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
                co_await serve_http2(std::move(socket), std::move(received), router, info, deadline, budget, replies,
                                     std::move(accepted), failures);
                break;
            }
        }
    } catch (...) {
        failure = serve_failure_text(std::current_exception());
    }
    if (failure) log_serve_failure(*failures, "failed to serve connection", *failure, task);
}

}  // namespace

asio::awaitable<void> serve_connection(UniqueFd stream, std::shared_ptr<const Router> router,
                                       std::shared_ptr<const UdsConnectInfo> info, rt::Duration request_head_timeout) {
    co_await serve_named_connection(std::move(stream), std::move(router), std::move(info), request_head_timeout,
                                    std::string(), nullptr, nullptr, std::nullopt, std::make_shared<log::RepeatedLine>());
}

namespace {

// One admitted connection, counted against its peer (its slot held) for as
// long as it is served, and owing an answer from its acceptance on.
asio::awaitable<void> serve_admitted(Accepted accepted, std::shared_ptr<const UdsConnectInfo> info,
                                     std::shared_ptr<const Router> router, rt::Duration request_head_timeout,
                                     std::string task, std::shared_ptr<RequestBudget> budget,
                                     std::shared_ptr<RepliesOwed> replies, std::optional<RepliesOwed::Owed> owed,
                                     std::shared_ptr<log::RepeatedLine> failures) {
    co_await serve_named_connection(std::move(accepted.fd), std::move(router), std::move(info), request_head_timeout,
                                    std::move(task), std::move(budget), std::move(replies), std::move(owed),
                                    std::move(failures));
}

}  // namespace

asio::awaitable<void> serve_uds(UniqueFd uds, std::shared_ptr<const Router> router, rt::CancellationToken token,
                                ServeLimits limits, std::shared_ptr<RepliesOwed> replies) {
    // Once a large share of what peers held has come back (they left), the
    // allocator gives its free pages back to the system.
    constexpr std::size_t kLargeShare = 16 * 1024 * 1024;
    auto budget = std::make_shared<RequestBudget>(limits.request_bytes, std::make_shared<platform::MemoryReturn>(kLargeShare));
    auto failures = std::make_shared<log::RepeatedLine>();
    OnAccept serve_one = [router, timeout = limits.request_head_timeout, budget, replies, failures](Accepted accepted) {
        std::string name = fmt::format("uds-client-worker/conn: {}", peer_address_debug(accepted.fd.get()));
        // Root's connections are served on the daemon's own threads, every
        // other peer's on the peers' thread: however much peers ask, root's
        // requests and the daemon's own work never wait behind theirs.
        auto info = std::make_shared<const UdsConnectInfo>(UdsConnectInfo{accepted.peer});
        const auto pool = info->is_root() ? rt::Pool::workers : rt::Pool::peers;
        // The task works for the peer from its start, and so does all it
        // starts (each request, its spans, outbound requests, tasks) until
        // that ends, also after the connection: what they log, record or
        // send counts against that user.
        const auto peer = info->unprivileged_uid();
        // A connection accepted is owed an answer, even one accepted as the
        // stop begins: it is read and answered before the daemon ends.
        auto owed = owe(replies, *info);
        auto serving = serve_admitted(std::move(accepted), std::move(info), router, timeout, name, budget, replies,
                                      std::move(owed), failures);
        rt::spawn_for(peer, std::move(name), std::move(serving), rt::OnShutdown::drop, pool);
    };
    // The stop waits for the listener as for a reply of the daemon's own:
    // until it has closed, a connection may yet be accepted.
    const auto listening = replies ? std::optional<RepliesOwed::Owed>(std::in_place, replies, true) : std::nullopt;
    co_await accept_until_cancelled(std::move(uds), std::move(token), limits.connections, kLog,
                                    "failed to accept on uds socket: {}", std::move(serve_one));
}

}  // namespace vz::api::http
