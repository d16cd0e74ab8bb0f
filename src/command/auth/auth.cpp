/*
 * Carries out one parsed auth command. Device tokens go to the service's API and end the command
 * there; login, bind, logout and reset go through the daemon and are followed by the status
 * report. A step that fails throws out of execute_auth(), so the report runs only after success.
 */
#include "command/auth/auth.hpp"

#include "command/auth/login.hpp"
#include "command/auth/token.hpp"
#include "command/status/status.hpp"
#include "http_client/errors.hpp"
#include "logging/target.hpp"
#include "shared/bind_request.hpp"
#include "util/utf8.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::auth"};

// POSTs `body` to `path` on the daemon; anything but 200 fails with
// `failure` followed by the reply's text.
boost::asio::awaitable<void> post_to_daemon(std::string path, std::string body, std::string failure) {
    vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor);
    http::UnixRequest request;
    request.method = "POST";
    request.target = "http://localhost" + path;
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    auto reply = co_await client.request(std::move(request));
    // Only 200 counts as success, and its body is left unread.
    if (reply.status() == 200) co_return;
    std::string text;
    try {
        text = co_await reply.read_to_end();
    } catch (const Error&) {
        // Losing the reply's text must not hide the refusal: the error for a bind then reads
        // "failed to bind via veltrane-zivi: " with nothing after the colon.
        text.clear();
    }
    throw Error(fmt::format("{}: {}", failure, vz::lossy_utf8(text)));
}

}  // namespace

boost::asio::awaitable<void> execute_auth(AuthCommand command, ServiceEndpoints endpoints,
                                          std::filesystem::path nix_bin, orlimar_ivs::Recorder events) {
    auto entered = kLog.info_span("execute").enter();
    if (auto* token = std::get_if<TokenSubcommand>(&command.value)) {
        co_await run_token_command(std::move(*token), endpoints.tarnwick_api_addr);
        co_return;
    }
    if (auto* login_command = std::get_if<LoginSubcommand>(&command.value)) {
        co_await login(std::move(*login_command), endpoints.tarnwick_frontend_addr, nix_bin, std::move(events));
    } else if (const auto* bind = std::get_if<AuthCommand::Bind>(&command.value)) {
        const shared::BindRequest request{bind->organization};
        co_await post_to_daemon("/auth/bind", request.to_json_text(), "failed to bind via veltrane-zivi");
    } else if (std::holds_alternative<AuthCommand::Logout>(command.value)) {
        co_await post_to_daemon("/auth/logout", "", "failed to logout via veltrane-zivi");
    } else {
        // Reset is what remains after the other four alternatives, so a new one in AuthCommand
        // needs a branch of its own above, or it would post a reset.
        co_await post_to_daemon("/auth/reset", "", "failed to logout via veltrane-zivi");
    }
    co_await command::status(nix_bin);
}

}  // namespace vz::command
