/*
 * Builds the URL and request of a JSON submission and the error for a response that was refused.
 * Nothing is sent here; callers pass the request on themselves.
 */
#include "http_pieces.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace orlimar_ivs {
namespace {

// A check-in's reply (the feature settings) is far smaller.
constexpr std::uint64_t kReplyLimit = 1024 * 1024;

}  // namespace

std::string with_path(const vz::Url& base, std::string_view path) {
    auto url = base.join(path);
    std::string text = url.as_str();
    // Joining leaves the base's query behind, so it is put back: base path /a?k=1 with "/b" gives
    // /b?k=1. `path` should therefore carry no query of its own.
    if (auto query = base.query()) text += fmt::format("?{}", *query);
    return text;
}

vz::http::Request json_post(std::string url, std::string body) {
    vz::http::Request request;
    request.method = "POST";
    request.max_body_size = kReplyLimit;
    request.url = std::move(url);
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
}

vz::Error response_error(const std::string& url, const vz::http::Response& response) {
    std::string headers;
    for (const auto& [name, value] : response.headers) {
        headers += fmt::format("{}{:?}: {:?}", headers.empty() ? "" : ", ", name, value);
    }
    // In the format string "{{{}}}" is a literal brace, the joined headers and a closing brace.
    return vz::Error(fmt::format("Error with our request: Response {{ url: {:?}, status: {}, headers: {{{}}} }}", url,
                                 response.status, headers))
        .without_location();
}

}  // namespace orlimar_ivs
