#include "command/start_nix_daemon/nix_daemon_greeting.hpp"

#include "runtime/cancellation.hpp"
#include "runtime/time.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace vz::command {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The words of the worker protocol's greeting, each a 64-bit little-endian number.
constexpr std::uint64_t kClientMagic = 0x6e697863;
constexpr std::uint64_t kDaemonMagic = 0x6478696f;
// Protocol 1.10: it asks for none of the fields later clients add to the greeting.
constexpr std::uint64_t kClientVersion = 0x10a;
// nix-daemon's start-up messages: a text, and their end.
constexpr std::uint64_t kStderrNext = 0x6f6c6d67;
constexpr std::uint64_t kStderrLast = 0x616c7473;
// What is read of the start-up messages' texts at most.
constexpr std::uint64_t kMessagesLimit = 64 * 1024;

void put_word(std::uint64_t word, unsigned char* out) {
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

boost::asio::awaitable<std::uint64_t> read_word(Socket& socket) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): converse's own socket, awaited at once
    std::array<unsigned char, 8> bytes{};
    co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    co_return word;
}

// The greeting and the start-up messages up to their end; false when what
// comes back is not nix-daemon's.
boost::asio::awaitable<bool> converse(std::filesystem::path socket_path) {
    Socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path.string()), asio::use_awaitable);
    std::array<unsigned char, 16> hello{};
    put_word(kClientMagic, hello.data());
    put_word(kClientVersion, hello.data() + 8);
    co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
    if (co_await read_word(socket) != kDaemonMagic) co_return false;
    co_await read_word(socket);  // its protocol version
    std::uint64_t read = 0;
    for (;;) {
        const std::uint64_t kind = co_await read_word(socket);
        if (kind != kStderrNext) co_return kind == kStderrLast;
        const std::uint64_t padded = (co_await read_word(socket) + 7) / 8 * 8;
        read += padded;
        if (read > kMessagesLimit) co_return true;
        std::vector<unsigned char> text(padded);
        co_await asio::async_read(socket, asio::buffer(text), asio::use_awaitable);
    }
}

}  // namespace

std::filesystem::path bound_path(int listener) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return {};
    const std::size_t most = length - offsetof(sockaddr_un, sun_path);
    return std::string(address.sun_path, ::strnlen(address.sun_path, most));
}

boost::asio::awaitable<bool> nix_daemon_answers(std::filesystem::path socket_path, std::chrono::milliseconds within) {
    if (socket_path.empty()) co_return false;
    try {
        co_return co_await rt::timeout(within, converse(std::move(socket_path)));
    } catch (...) {
        if (rt::is_cancellation(std::current_exception())) throw;
        co_return false;
    }
}

}  // namespace vz::command
