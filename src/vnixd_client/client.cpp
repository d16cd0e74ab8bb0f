#include "vnixd_client/client.hpp"

#include "http_client/errors.hpp"
#include "logging/target.hpp"
#include "util/debug.hpp"

#include <nlohmann/json.hpp>

namespace vz::vnixd_client {
namespace {

constexpr log::Target kLog{"veltrane_zivi::vnixd_client"};

std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Response: return "Response";
        case Error::Kind::Timeout: return "Timeout";
        case Error::Kind::Http: return "Http";
        case Error::Kind::Transport: return "Transport";
        case Error::Kind::Decode: return "Decode";
    }
    return "Error";
}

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
    if (report.find<http::DeadlineError>()) return vz::Error::from(Error::wrap(Error::Kind::Timeout, "deadline has elapsed"));
    if (report.find<http::InvalidRequestError>()) return vz::Error::from(Error::wrap(Error::Kind::Http, report.alternate()));
    return vz::Error::from(Error::wrap(Error::Kind::Transport, report.alternate()));
}

}  // namespace

Error Error::response(int status, std::string body) {
    std::string text = "HTTP status code " + http::status_line(status) + ", reply: " + body;
    return Error(Kind::Response, status, std::move(body), std::move(text));
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::Response: return DebugTuple("Response").field(status_).field(body_).finish();
        case Kind::Timeout: return "Timeout(Elapsed(()))";
        default: return DebugTuple(kind_name(kind_)).field(text_).finish();
    }
}

VnixdClient::VnixdClient(boost::asio::any_io_executor executor, std::filesystem::path socket_path)
    : client_(std::move(executor), std::move(socket_path)) {}

boost::asio::awaitable<http::UnixReply> VnixdClient::request(http::UnixRequest request) const {
    co_return co_await send(std::move(request), std::nullopt);
}

boost::asio::awaitable<http::UnixReply> VnixdClient::request_with_timeout(
    http::UnixRequest request, std::chrono::steady_clock::duration limit) const {
    co_return co_await send(std::move(request), http::deadline_after(limit));
}

boost::asio::awaitable<http::UnixReply> VnixdClient::send(http::UnixRequest request, http::Deadline deadline) const {
    request.target = origin_form(std::move(request.target));
    if (request.target.empty()) request.target = "/";
    co_return co_await client_.request(std::move(request), deadline);
}

boost::asio::awaitable<std::string> VnixdClient::call(std::string method, std::string target,
                                                      std::optional<std::string> body, http::Deadline deadline) const {
    auto span = kLog.info_span(method == "GET" ? "get" : "post", {log::field("uri", target)});
    auto entered = span.enter();
    http::UnixRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body).value_or("");
    std::optional<http::UnixReply> reply;
    try {
        reply.emplace(co_await client_.request(std::move(request), deadline));
    } catch (const vz::Error& e) {
        throw classify(e);
    }
    std::string text;
    try {
        text = co_await reply->read_to_end();
    } catch (const vz::Error& e) {
        if (e.find<http::DeadlineError>()) throw classify(e);
        text.clear();  // a body that breaks off counts as empty
    }
    if (reply->status() < 200 || reply->status() > 299)
        throw vz::Error::from(Error::response(reply->status(), http::lossy_utf8(text)));
    co_return text;
}

boost::asio::awaitable<void> VnixdClient::refresh(std::chrono::steady_clock::duration timeout) const {
    co_await call("POST", "/auth/refresh", std::nullopt, http::deadline_after(timeout));
}

}  // namespace vz::vnixd_client
