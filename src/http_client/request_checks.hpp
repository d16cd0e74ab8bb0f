#pragma once
// Checks that keep requests from smuggling extra header lines or requests:
// each throws a vz::Error report caused by InvalidRequestError.

#include <string_view>

#include "http_client/headers.hpp"

namespace vz::http {

// A method is a non-empty token ("GET", "POST", …).
void check_method(std::string_view method);
// Names are non-empty tokens; values hold no control character other than tab.
void check_headers(const Headers& headers);
// A URL or request target: no control character, space or non-ASCII byte.
void check_target(std::string_view target);

}  // namespace vz::http
