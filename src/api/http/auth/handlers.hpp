#pragma once
// The authentication routes of the local API: log-in (and its two aliases),
// log-out, refresh, bind, reset, and the status report.

#include <boost/asio/awaitable.hpp>

#include "api/http/message.hpp"
#include "api/http/server_state.hpp"

namespace vz::api::http::auth {

// POST /auth/login, /login, /enroll-netrc-token
boost::asio::awaitable<ApiResponse> post_login(UdsServerState state, ApiRequest& request);
// POST /auth/logout
boost::asio::awaitable<ApiResponse> post_logout(UdsServerState state, ApiRequest& request);
// POST /auth/refresh
boost::asio::awaitable<ApiResponse> post_refresh(UdsServerState state, ApiRequest& request);
// POST /auth/bind
boost::asio::awaitable<ApiResponse> post_bind(UdsServerState state, ApiRequest& request);
// POST /auth/reset (root only)
boost::asio::awaitable<ApiResponse> post_reset(UdsServerState state, ApiRequest& request);

}  // namespace vz::api::http::auth

namespace vz::api::http {
// GET /status
boost::asio::awaitable<ApiResponse> handle_get_status(UdsServerState state, ApiRequest& request);
}  // namespace vz::api::http
