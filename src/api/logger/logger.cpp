#include "api/logger/logger.hpp"

#include "api/logger/log_target.hpp"
#include "api/uds/accept_loop.hpp"
#include "api/uds/peer.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vz::api::logger {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t kReadChunk = 64 * 1024;

enum class LineOutcome { next, stop };

// Handles one complete line (without its "\n" and a "\r" before it).
LineOutcome on_line(std::string_view line, const StoreDirConfig& store, const EventSender& sender) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
        kLog.error("failed to read log line: {}", "stream did not contain valid UTF-8");
        return LineOutcome::stop;
    }
    kLog.debug("got line: {}", line);
    process_line(line, store, sender);
    return LineOutcome::next;
}

// Reads up to kReadChunk more bytes into `buffer`; 0 at end of stream.
asio::awaitable<std::size_t> read_more(Socket& socket, std::string& buffer) {
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + old_size, kReadChunk),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.resize(old_size + n);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
}

asio::awaitable<void> read_lines(Socket& socket, const EventSender& sender, const rt::CancellationToken& token) {
    const StoreDirConfig store{"/nix/store"};
    std::string buffer;
    for (;;) {
        // Every complete line already held is handled before the next wait.
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
            if (on_line(std::string_view(buffer).substr(start, end - start), store, sender) == LineOutcome::stop)
                co_return;
        buffer.erase(0, start);
        if (buffer.size() > kMaxLineBytes) {
            kLog.warn("Nix daemon log line longer than {} bytes, closing the logger connection", kMaxLineBytes);
            co_return;
        }
        auto next = co_await rt::select_biased(read_more(socket, buffer), token.cancelled());
        if (next.index() == 1) co_return;
        if (next.get<0>() == 0) break;
    }
    if (!buffer.empty() && on_line(buffer, store, sender) == LineOutcome::stop) co_return;
    kLog.debug("got EOF on logger");
}

}  // namespace

asio::awaitable<void> handle_connection(UniqueFd stream, EventSender sender, rt::CancellationToken token) {
    auto span = kLog.info_span("handle_connection");
    auto entered = span.enter();
    Socket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), stream.release());
    try {
        co_await read_lines(socket, sender, token);
    } catch (const boost::system::system_error& e) {
        kLog.error("failed to read log line: {}", e.code().message());
    }
}

asio::awaitable<void> start_uds_log_worker(UniqueFd listener, rt::CancellationToken token, EventSender sender) {
    OnAccept serve_one = [token, sender](UniqueFd fd) {
        std::string name = fmt::format("uds-log-worker/conn: {}", peer_address_debug(fd.get()));
        rt::spawn(std::move(name), handle_connection(std::move(fd), sender, token));
    };
    co_await accept_until_cancelled(std::move(listener), std::move(token), kLog,
                                    "failed to accept on uds log socket: {}", std::move(serve_one));
}

}  // namespace vz::api::logger
