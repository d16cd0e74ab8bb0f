#pragma once
// What the HTTP transports share: request URLs under a base URL, the JSON
// POST request and the error of a refused submission.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http_client/message.hpp"
#include "util/url.hpp"

namespace orlimar_ivs {

// The base URL with its path replaced by `path`; its query stays.
std::string with_path(const vz::Url& base, std::string_view path);

// A POST of `body` with Content-Type "application/json".
vz::http::Request json_post(std::string url, std::string body);

// "Error with our request: Response { url, status, headers }".
vz::Error response_error(const std::string& url, const vz::http::Response& response);

}  // namespace orlimar_ivs
