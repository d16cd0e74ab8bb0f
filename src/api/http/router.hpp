#pragma once
// The route table: exact paths, one handler per method, and the standard
// answers for everything the table does not serve.

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::api::http {

// A handler throws a Rejection for a refused input and a vz::Error for a
// failure (answered through UdsServerError).
using Handler = std::function<boost::asio::awaitable<ApiResponse>(ApiRequest&)>;

class Router {
public:
    Router& route(std::string method, std::string path, Handler handler);

    // The handler's reply; 404 with an empty body for a path not in the table;
    // 405 with an empty body and "allow" for a method the path lacks. HEAD runs
    // the GET handler (the connection leaves the body out).
    boost::asio::awaitable<ApiResponse> handle(ApiRequest request) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace vz::api::http
