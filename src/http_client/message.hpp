#pragma once
// Requests and responses of the HTTP clients.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "http_client/headers.hpp"

namespace vz::http {

// The response body limit of requests that set none: a few MiB.
inline constexpr std::uint64_t kDefaultBodyLimit = 4 * 1024 * 1024;

// A request to an http or https URL.
struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Limit on the whole exchange, from connecting to the end of the body;
    // none: the client's default.
    std::optional<std::chrono::milliseconds> timeout;
    // An exchange that moves less than a byte a second for this long, from
    // connecting on, fails with TimeoutError; none: no such limit. Whole
    // seconds, at least one.
    std::optional<std::chrono::seconds> stall_limit;
    // How many redirects (to http or https only) are followed; 0 hands a
    // redirect back as the response.
    unsigned max_redirects = 0;
    // Limit on the response body in bytes: an announced length above it ends
    // the exchange before the body is read, and so does a body that grows
    // past it; none: no limit (for downloads that set a limit of their own).
    std::optional<std::uint64_t> max_body_size = kDefaultBodyLimit;
    // False for a reply nobody reads: the exchange ends where the body
    // begins, and the status and headers are the response.
    bool read_body = true;
};

// A request to a server on a Unix-domain socket; `target` is the path and
// query ("/info?fresh=true").
struct UnixRequest {
    std::string method = "GET";
    std::string target = "/";
    Headers headers;
    std::string body;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
};

}  // namespace vz::http
