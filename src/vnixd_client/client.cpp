/*
 * Sends HTTP requests to a daemon over a Unix socket and sorts what goes wrong into call errors.
 * Requests pass through one sending step that reduces the target to its path and query. The raw
 * entry points return the reply as it comes and let errors through unchanged, while the JSON call
 * path also reads the whole body, checks the status and rethrows failures in classified form. A
 * timeout is turned into a deadline before sending, and its expiry can surface while sending or
 * while the body is read.
 */
#include "vnixd_client/client.hpp"

#include "http_client/errors.hpp"
#include "logging/target.hpp"
#include "util/debug.hpp"
#include "util/utf8.hpp"

#include <nlohmann/json.hpp>

namespace vz::vnixd_client {
namespace {

constexpr log::Target kLog{"veltrane_zivi::vnixd_client"};

// The request target of `target`: its path and query when it is an absolute URL.
std::string origin_form(std::string target) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string::npos || target.starts_with('/')) return target;
    const std::size_t path = target.find_first_of("/?#", scheme + 3);
    if (path == std::string::npos) return "/";
    std::string out = target.substr(path, target.find('#', path) - path);
    return out.starts_with('?') ? "/" + out : out;
}

// The report for a failure of the HTTP client stack.
vz::Error classify(const vz::Error& report) {
    if (report.find<http::DeadlineError>()) return vz::Error::from(VnixdCallError::wrap(VnixdCallFailure::Timeout, "deadline has elapsed"));
    if (report.find<http::InvalidRequestError>()) return vz::Error::from(VnixdCallError::wrap(VnixdCallFailure::Http, report.alternate()));
    // Whatever is neither an expired deadline nor a refused request counts as a transport failure.
    return vz::Error::from(VnixdCallError::wrap(VnixdCallFailure::Transport, report.alternate()));
}

// A duration as the logs show one: the largest unit that leaves a whole
// part, with the fraction's significant digits ("50ms", "1s", "1.5s").
std::string duration_debug(std::chrono::steady_clock::duration duration) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    struct Unit {
        std::int64_t nanos;
        std::string_view suffix;
    };
    constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
    for (const Unit& unit : kUnits) {
        // The last unit is accepted even when the duration is below it, which is how zero comes
        // out as "0ns".
        if (nanos < unit.nanos && unit.nanos != 1) continue;
        std::string text = std::to_string(nanos / unit.nanos);
        std::string fraction;
        // Long division, one decimal digit a round, ending when nothing is left so that no
        // trailing zeros appear. For 1,050,000,000 ns the remainder 50,000,000 over 100,000,000
        // gives 0, then over 10,000,000 gives 5: "1.05s".
        for (std::int64_t rest = nanos % unit.nanos, scale = unit.nanos / 10; rest > 0; scale /= 10) {
            fraction += static_cast<char>('0' + rest / scale);
            rest %= scale;
        }
        if (!fraction.empty()) text += "." + fraction;
        return text + std::string(unit.suffix);
    }
    return "0ns";
}

}  // namespace

VnixdCallError VnixdCallError::response(int status, std::string body) {
    // Built before the return statement because `body` is moved away there.
    std::string text = "HTTP status code " + http::status_line(status) + ", reply: " + body;
    return VnixdCallError(Kind::Response, status, std::move(body), std::move(text));
}

VnixdCallError VnixdCallError::decode(const json::JsonError& error) {
    VnixdCallError refused(Kind::Decode, 0, {}, error.what());
    refused.set_cause(Typed{}, std::make_exception_ptr(error));
    return refused;
}

VnixdClient::VnixdClient(boost::asio::any_io_executor executor, std::filesystem::path socket_path)
    : client_(std::move(executor), std::move(socket_path)) {
    auto span = kLog.info_span("new").enter();
}

boost::asio::awaitable<http::UnixReply> VnixdClient::request(http::UnixRequest request) const {
    co_return co_await send(std::move(request), std::nullopt);
}

boost::asio::awaitable<http::UnixReply> VnixdClient::request_with_timeout(
    http::UnixRequest request, std::chrono::steady_clock::duration limit) const {
    co_return co_await send(std::move(request), http::deadline_after(limit));
}

boost::asio::awaitable<http::UnixReply> VnixdClient::send(http::UnixRequest request, http::Deadline deadline) const {
    auto span = kLog.info_span("request").enter();
    request.target = origin_form(std::move(request.target));
    if (request.target.empty()) request.target = "/";
    co_return co_await client_.request(std::move(request), deadline);
}

VnixdClient::CallSpans VnixdClient::enter_spans(std::string_view method, std::string_view target,
                                                std::optional<std::chrono::steady_clock::duration> limit) {
    const bool get = method == "GET";
    CallSpans spans;
    // The timeout span is entered first, so that the span of the call itself opens inside it.
    if (limit)
        spans.with_timeout = kLog.info_span(get ? "get_with_timeout" : "post_with_timeout",
                                            {log::field("uri", target), log::field("duration", duration_debug(*limit))})
                                 .enter();
    spans.call = kLog.info_span(get ? "get" : "post", {log::field("uri", target)}).enter();
    return spans;
}

boost::asio::awaitable<std::string> VnixdClient::call(std::string method, std::string target,
                                                      std::optional<std::string> body, http::Deadline deadline) const {
    http::UnixRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body).value_or("");
    std::optional<http::UnixReply> reply;
    try {
        reply.emplace(co_await send(std::move(request), deadline));
    } catch (const vz::Error& e) {
        throw classify(e);
    }
    std::string text;
    try {
        text = co_await reply->read_to_end();
    } catch (const vz::Error& e) {
        // Only an expired deadline is an error at this point. The status arrived before the body,
        // so a reply cut short is still judged by its status below, with empty text.
        if (e.find<http::DeadlineError>()) throw classify(e);
        text.clear();  // a body that breaks off counts as empty
    }
    // The body of a refused call goes into the error message, so it is first made valid UTF-8; the
    // text of a successful call is returned as received.
    if (reply->status() < 200 || reply->status() > 299)
        throw vz::Error::from(VnixdCallError::response(reply->status(), vz::lossy_utf8(text)));
    co_return text;
}

boost::asio::awaitable<void> VnixdClient::refresh(std::chrono::steady_clock::duration timeout) const {
    auto span = kLog.info_span("refresh", {log::field("timeout", duration_debug(timeout))}).enter();
    // Held in a local so that the spans last until the call below has finished.
    auto spans = enter_spans("POST", "/auth/refresh", timeout);
    // The reply text is dropped: returning normally is the success signal, and a refusal or
    // timeout reaches the caller as an exception.
    co_await call("POST", "/auth/refresh", std::nullopt, http::deadline_after(timeout));
}

}  // namespace vz::vnixd_client
