#pragma once
// The command line's client of the daemon's local API over its Unix socket.

#include "error/error.hpp"
#include "error/kind_error.hpp"
#include "http_client/unix_client.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "logging/span.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vz::vnixd_client {

inline constexpr std::string_view kDaemonSocket = "/var/run/veltrane-zivi.socket";

enum class VnixdCallFailure { Response, Timeout, Http, Transport, Decode };

// Why a call to the daemon failed. Thrown as the typed cause of a plain
// vz::Error report.
class VnixdCallError : public KindError<VnixdCallError, VnixdCallFailure> {
public:
    static VnixdCallError response(int status, std::string body);
    static VnixdCallError wrap(Kind kind, std::string text) { return {kind, 0, {}, std::move(text)}; }
    // A reply that is not the record asked for; the reader's error stays reachable as the cause.
    static VnixdCallError decode(const json::JsonError& error);

    int status() const noexcept { return status_; }
    const std::string& body() const noexcept { return body_; }
    // what(): "HTTP status code 404 Not Found, reply: …", "deadline has elapsed", or the wrapped error's text.

private:
    VnixdCallError(Kind kind, int status, std::string body, std::string text)
        : KindError(kind, std::move(text)), status_(status), body_(std::move(body)) {}
    int status_;
    std::string body_;
};

class VnixdClient {
public:
    // Touches nothing; a missing daemon shows when a request is made.
    VnixdClient(boost::asio::any_io_executor executor,
                std::filesystem::path socket_path = std::filesystem::path(kDaemonSocket));

    // Sends a prepared request (an absolute URL as target counts by its path
    // and query) and returns the reply with its body unread.
    boost::asio::awaitable<http::UnixReply> request(http::UnixRequest request) const;
    // The same within `limit`: connecting, sending, the reply head and every
    // read of its body. The HTTP client's report is caused by
    // http::DeadlineError when the limit passes.
    boost::asio::awaitable<http::UnixReply> request_with_timeout(http::UnixRequest request,
                                                                 std::chrono::steady_clock::duration limit) const;

    template <class T>
    boost::asio::awaitable<T> get(std::string target) const {
        auto spans = enter_spans("GET", target, std::nullopt);
        co_return decode<T>(co_await call("GET", std::move(target), {}, std::nullopt));
    }
    template <class T>
    boost::asio::awaitable<T> get_with_timeout(std::string target, std::chrono::steady_clock::duration limit) const {
        auto spans = enter_spans("GET", target, limit);
        co_return decode<T>(co_await call("GET", std::move(target), {}, http::deadline_after(limit)));
    }
    template <class T>
    boost::asio::awaitable<T> post(std::string target, std::optional<std::string> body) const {
        auto spans = enter_spans("POST", target, std::nullopt);
        co_return decode<T>(co_await call("POST", std::move(target), std::move(body), std::nullopt));
    }
    template <class T>
    boost::asio::awaitable<T> post_with_timeout(std::string target, std::optional<std::string> body,
                                                std::chrono::steady_clock::duration limit) const {
        auto spans = enter_spans("POST", target, limit);
        co_return decode<T>(co_await call("POST", std::move(target), std::move(body), http::deadline_after(limit)));
    }
    // POST /auth/refresh; any success counts, whatever its body.
    boost::asio::awaitable<void> refresh(std::chrono::steady_clock::duration timeout) const;

private:
    boost::asio::awaitable<http::UnixReply> send(http::UnixRequest request, http::Deadline deadline) const;
    // The spans of a JSON call: "get" or "post" (field `uri`), inside
    // "get_with_timeout" or "post_with_timeout" (`uri`, `duration`) when the
    // call has a limit.
    struct CallSpans {
        log::SpanGuard with_timeout;
        log::SpanGuard call;
    };
    static CallSpans enter_spans(std::string_view method, std::string_view target,
                                 std::optional<std::chrono::steady_clock::duration> limit);
    // The body of a 2xx reply; throws a report caused by VnixdCallError otherwise.
    boost::asio::awaitable<std::string> call(std::string method, std::string target, std::optional<std::string> body,
                                             http::Deadline deadline) const;

public:
    // A reply body read as JSON into a T, for callers of request() that judge
    // the status themselves; throws a report caused by VnixdCallError (Decode) when it
    // is not one.
    template <class T>
    static T decode(const std::string& body) {
        try {
            return json::from_text<T>(body);
        } catch (const json::JsonError& e) {
            throw vz::Error::from(VnixdCallError::decode(e));
        }
    }

private:
    http::UnixClient client_;
};

}  // namespace vz::vnixd_client
