#pragma once
// Taking a request's inputs apart before its handler runs. Each failure is a
// Rejection with the standard status and text.

#include "api/http/message.hpp"
#include "json/error.hpp"
#include "json/read.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::api::http {

// The largest request body kept.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// 413 when the body went over the limit; 415 without a JSON content type.
void check_json_request(const ApiRequest& request);
// 400 for text that is not JSON, 422 for JSON of another shape.
Rejection json_rejection(const json::JsonError& error);

// The request body read as T.
template <class T>
T json_body(const ApiRequest& request) {
    check_json_request(request);
    try {
        return json::from_text<T>(request.body);
    } catch (const json::JsonError& e) {
        throw json_rejection(e);
    }
}

// The pairs of an application/x-www-form-urlencoded query: "+" is a space,
// %XX a byte; text that is not UTF-8 afterwards is made so with U+FFFD.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// 400 "Failed to deserialize query string: " followed by `message`.
Rejection query_rejection(std::string_view message);

// Reads the query's value of `key` (at most once) with `parse`, which throws
// vz::Error or json::JsonError on a bad value: a 400 names the key before the
// parser's text. None when the key is absent.
template <class Parse>
auto query_value(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key, Parse parse)
    -> std::optional<decltype(parse(std::string_view()))> {
    std::optional<decltype(parse(std::string_view()))> out;
    for (const auto& [k, v] : pairs) {
        if (k != key) continue;
        if (out) throw query_rejection("duplicate field `" + std::string(key) + "`");
        try {
            out.emplace(parse(v));
        } catch (const std::exception& e) {
            throw query_rejection(std::string(key) + ": " + e.what());
        }
    }
    return out;
}

}  // namespace vz::api::http
