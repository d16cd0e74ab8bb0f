#pragma once
// Requests and replies of the local API, apart from the wire protocol
// (HTTP/1.1 or HTTP/2) that carries them.

#include "api/http/uds_connect_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vz::api::http {

struct ApiRequest {
    std::string method;
    std::string path;
    std::string query;  // without "?"; empty when there is none
    std::optional<std::string> content_type;
    std::string body;
    // The body went past the server's limit and was not kept.
    bool body_too_large = false;
    std::shared_ptr<const UdsConnectInfo> connect_info;
};

// A body sent piece by piece as it is produced (server-sent events, or a
// large reply that is never held whole).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece, or none once the body has ended. Cancellable.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
    // Whether the peer must take the body within the connection's time-out,
    // as it must a reply held whole; otherwise (an event stream, which loses
    // what its peer lags behind) at its own pace.
    virtual bool taken_in_time() const noexcept { return false; }
};

struct ApiResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is this stream instead of `body`.
    std::unique_ptr<BodyStream> stream;

    static ApiResponse empty(unsigned status) { return ApiResponse{status, {}, {}, nullptr}; }
    static ApiResponse text(unsigned status, std::string body) {
        return ApiResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
    }
    static ApiResponse json(std::string body) {
        return ApiResponse{200, {{"content-type", "application/json"}}, std::move(body), nullptr};
    }
};

// A request refused before its handler runs; answered as plain text.
struct Rejection {
    unsigned status;
    std::string text;
};

}  // namespace vz::api::http
