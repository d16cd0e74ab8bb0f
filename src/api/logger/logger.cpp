#include "api/logger/logger.hpp"

#include "api/logger/log_target.hpp"
#include "api/logger/read_buffer.hpp"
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

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace vz::api::logger {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Open logger connections of users other than root (the socket is root's
// alone unless the service manager made it otherwise; nix-daemon connects as
// root and is never refused).
constexpr ConnectionLimits kLoggerConnectionLimits{.per_user = 128, .total = 512};

constexpr std::size_t kReadsBeforeYield = 16;
// Once the connections have given up this much storage grown for long lines,
// its memory goes back to the system.
constexpr std::size_t kStorageToGiveBack = 4 * 1024 * 1024;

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

// Reads up to ReadBuffer::kReadChunk more bytes into `buffer`, waiting for them; 0 at end
// of stream.
asio::awaitable<std::size_t> read_more(Socket& socket, ReadBuffer& buffer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's own socket and buffers, held by its coroutine, which awaits this at once
    auto [ec, n] = co_await socket.async_read_some(buffer.space(), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    buffer.commit(n);
    co_return n;
}

// Reads what is already waiting without suspending: the byte count, 0 at end
// of stream, or nothing when there is nothing to read yet.
std::optional<std::size_t> read_ready(Socket& socket, ReadBuffer& buffer) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(buffer.space(), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec == asio::error::eof) return 0;
    if (ec) throw boost::system::system_error(ec);
    buffer.commit(n);
    return n;
}

void warn_overlong_line() {
    kLog.warn("Nix daemon log line longer than {} bytes, skipping it", kMaxLineBytes);
}

asio::awaitable<void> read_lines(Socket& socket, const EventSender& sender, const rt::CancellationToken& token,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's socket, sender and token, held by its coroutine, which awaits this at once
                                 std::shared_ptr<platform::MemoryReturn> memory) {
    const StoreDirConfig store{"/nix/store"};
    socket.non_blocking(true);
    ReadBuffer buffer(std::move(memory));
    std::size_t ready_reads = 0;
    std::size_t searched = 0;  // leading unread bytes known to hold no newline
    // Within a line over the limit: its bytes are dropped as they come, up
    // to its end.
    bool skipping = false;
    for (;;) {
        // Every complete line already held is handled before the next read.
        std::string_view unread = buffer.unread();
        std::size_t start = 0;
        for (std::size_t end; (end = unread.find('\n', std::max(start, searched))) != std::string_view::npos;
             start = end + 1) {
            searched = 0;
            if (std::exchange(skipping, false)) continue;
            if (end - start > kMaxLineBytes) {
                warn_overlong_line();
                continue;
            }
            if (on_line(unread.substr(start, end - start), store, sender) == LineOutcome::stop) co_return;
        }
        buffer.consume(start);
        searched = unread.size() - start;
        if (skipping || searched > kMaxLineBytes) {
            if (!skipping) warn_overlong_line();
            skipping = true;
            buffer.consume(std::exchange(searched, 0));
        }
        // Bytes already waiting are read at once; every kReadsBeforeYield
        // such reads, and whenever nothing waits, the read goes through the
        // scheduler so that other tasks get their turn.
        if (token.is_cancelled()) co_return;
        std::optional<std::size_t> n;
        if (++ready_reads < kReadsBeforeYield) n = read_ready(socket, buffer);
        if (!n) {
            ready_reads = 0;
            auto next = co_await rt::select_biased(read_more(socket, buffer), token.cancelled());
            if (next.index() == 1) co_return;
            n = next.get<0>();
        }
        if (*n == 0) break;
    }
    if (std::string_view rest = buffer.unread();
        !skipping && !rest.empty() && on_line(rest, store, sender) == LineOutcome::stop)
        co_return;
    kLog.debug("got EOF on logger");
}

}  // namespace

asio::awaitable<void> handle_connection(UniqueFd stream, EventSender sender, rt::CancellationToken token,
                                        std::shared_ptr<platform::MemoryReturn> memory) {
    auto span = kLog.info_span("handle_connection");
    auto entered = span.enter();
    Socket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), stream.release());
    try {
        co_await read_lines(socket, sender, token, std::move(memory));
    } catch (const boost::system::system_error& e) {
        kLog.error("failed to read log line: {}", e.code().message());
    }
}

namespace {

// One admitted connection, counted against its peer while it is read.
asio::awaitable<void> handle_admitted(Accepted accepted, EventSender sender, rt::CancellationToken token,
                                      std::shared_ptr<platform::MemoryReturn> memory) {
    co_await handle_connection(std::move(accepted.fd), std::move(sender), std::move(token), std::move(memory));
}

}  // namespace

asio::awaitable<void> start_uds_log_worker(UniqueFd listener, rt::CancellationToken token, EventSender sender) {
    auto memory = std::make_shared<platform::MemoryReturn>(kStorageToGiveBack);
    OnAccept serve_one = [token, sender, memory](Accepted accepted) {
        std::string name = fmt::format("uds-log-worker/conn: {}", peer_address_debug(accepted.fd.get()));
        rt::spawn(std::move(name), handle_admitted(std::move(accepted), sender, token, memory));
    };
    co_await accept_until_cancelled(std::move(listener), std::move(token), kLoggerConnectionLimits, kLog,
                                    "failed to accept on uds log socket: {}", std::move(serve_one));
}

}  // namespace vz::api::logger
