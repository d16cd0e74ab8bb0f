#pragma once
// An HTTP/1.1 client for a server on a Unix-domain socket (the daemon's local
// API). One deadline bounds a whole exchange: connecting, sending, the reply
// head and every read of the body, so a caller that decodes the body right
// after reading it stays under the same deadline. Each exchange uses a
// connection of its own, closed with its reply.
//
// Failures are vz::Error reports caused by DeadlineError (the deadline passed),
// TransportError (connecting, sending or receiving failed) or
// InvalidRequestError (a method, target or header that cannot be sent).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http_client/message.hpp"

namespace vz::http {

// The body limit of read_to_end() and send(): the largest of the daemon's
// replies (its recent events) stays well below it.
inline constexpr std::size_t kUnixReplyLimit = 16 * 1024 * 1024;

// The moment by which an exchange must be over; none: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Now plus `limit`; none when that moment cannot be represented.
Deadline deadline_after(std::chrono::steady_clock::duration limit);

// A reply whose head has arrived; its body is read on demand, under the
// deadline of the request.
class UnixReply {
public:
    UnixReply(UnixReply&&) noexcept;
    UnixReply& operator=(UnixReply&&) noexcept;
    ~UnixReply();

    int status() const noexcept;
    const Headers& headers() const noexcept;

    // The next piece of the body as soon as it arrives (a stream of
    // server-sent events, say); none once the body has ended.
    boost::asio::awaitable<std::optional<std::string>> read_some();
    // The rest of the body; throws a TransportError report once it grows
    // past `limit` bytes.
    boost::asio::awaitable<std::string> read_to_end(std::size_t limit = kUnixReplyLimit);

private:
    friend class UnixClient;
    struct Connection;
    explicit UnixReply(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

class UnixClient {
public:
    // Touches nothing; a missing server shows when a request is made.
    UnixClient(boost::asio::any_io_executor executor, std::filesystem::path socket_path);

    // Connects, sends `request` and reads the reply head, whatever its status.
    // A request without "Host" gets "Host: localhost".
    boost::asio::awaitable<UnixReply> request(UnixRequest request, Deadline deadline = std::nullopt) const;
    // request() and then the whole body.
    boost::asio::awaitable<Response> send(UnixRequest request, Deadline deadline = std::nullopt) const;

private:
    boost::asio::any_io_executor executor_;
    std::filesystem::path socket_path_;
};

// Throws a vz::Error report caused by StatusError when the status lies outside
// 200 to 299.
void ensure_success(const Response& response);

}  // namespace vz::http
