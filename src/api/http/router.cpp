/*
 * Answers a request by looking up the route whose path and method both match, awaiting its handler
 * and turning what it throws into a reply. The lookup notes a matching path separately from a
 * matching method, which is what tells a 404 from a 405. Cancellation is rethrown instead of
 * answered, so that the awaiting coroutine can end.
 */
#include "api/http/router.hpp"

#include "api/http/server_error.hpp"
#include "runtime/cancellation.hpp"

namespace vz::api::http {
namespace {

// "GET,HEAD" for GET routes, "POST" for POST routes.
std::string allow_header(const std::vector<std::string>& methods) {
    std::string out;
    for (const auto& method : methods) {
        if (!out.empty()) out += ",";
        out += method;
        // HEAD is listed because handle() serves it through the GET route: GET and POST on one
        // path give "GET,HEAD,POST".
        if (method == "GET") out += ",HEAD";
    }
    return out;
}

}  // namespace

Router& Router::route(std::string method, std::string path, Handler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
    return *this;
}

boost::asio::awaitable<ApiResponse> Router::handle(ApiRequest request) const {
    const std::string_view wanted = request.method == "HEAD" ? std::string_view("GET") : request.method;
    bool path_known = false;
    const Route* found = nullptr;
    for (const auto& route : routes_) {
        if (route.path != request.path) continue;
        path_known = true;
        // The search does not stop at a match, so if a path and method are registered twice the
        // later route wins.
        if (route.method == wanted) found = &route;
    }
    if (!path_known) co_return ApiResponse::empty(404);
    if (!found) {
        std::vector<std::string> methods;
        for (const auto& route : routes_)
            if (route.path == request.path) methods.push_back(route.method);
        auto reply = ApiResponse::empty(405);
        reply.headers.emplace_back("allow", allow_header(methods));
        co_return reply;
    }

    std::optional<ApiResponse> failure;
    try {
        // The handler takes the request by reference; it lives in this coroutine's frame, which
        // outlasts the handler because it is awaited here.
        co_return co_await found->handler(request);
    } catch (const Rejection& rejection) {
        failure = ApiResponse::text(rejection.status, rejection.text);
    } catch (...) {
        if (rt::is_cancellation(std::current_exception())) throw;
        failure = UdsServerError(current_error()).into_response();
    }
    co_return std::move(*failure);
}

}  // namespace vz::api::http
