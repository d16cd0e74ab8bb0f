/*
 * Scans a request's method, header names and values, and target character by character and throws
 * at the first part that breaks its rule, so a normal return means the part passed. The checks
 * share two character predicates and one throwing helper and keep no state. UnixClient::request
 * runs them before it builds the message.
 */
#include "http_client/request_checks.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "error/error.hpp"
#include "http_client/errors.hpp"

namespace vz::http {
namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_token_char); }

bool is_control(char c) {
    // A plain char may be signed: without the cast, byte 0xC3 would be negative, compare below
    // 0x20 and be refused as a control character.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

[[noreturn]] void refuse(std::string message) { throw Error::from(InvalidRequestError(std::move(message))); }

}  // namespace

void check_method(std::string_view method) {
    if (!is_token(method)) refuse("invalid HTTP method");
}

void check_headers(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!is_token(name)) refuse("invalid HTTP header name");
        // The value is not shown: it may be a credential.
        if (std::ranges::any_of(value, [](char c) { return is_control(c) && c != '\t'; }))
            refuse(fmt::format("invalid value of HTTP header `{}`: control character", name));
    }
}

void check_target(std::string_view target) {
    if (std::ranges::any_of(target, [](char c) { return is_control(c) || c == ' ' || static_cast<unsigned char>(c) >= 0x80; }))
        refuse("invalid request URL: control character, space or non-ASCII byte");
}

}  // namespace vz::http
