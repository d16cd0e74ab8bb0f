#include "auth/context.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/with_context.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};

rt::Sender<AuthMessage> closed_sender() {
    auto [tx, rx] = rt::channel<AuthMessage>(1);
    return std::move(tx);
}

}  // namespace

AuthContext::AuthContext(std::shared_ptr<MechanismCell> cell) : tx_(closed_sender()), cell_(std::move(cell)) {}

boost::asio::awaitable<void> AuthContext::log_in_with_method(AuthMechanism method) const {
    auto span = kLog.info_span("log_in_with_method", {log::field("self", debug()), log::field("method", method.debug())})
                    .enter();
    co_await send_method(std::move(method));
}

boost::asio::awaitable<void> AuthContext::clear_method_and_logout() const {
    auto span = kLog.info_span("clear_method_and_logout", {log::field("self", debug())}).enter();
    co_await send_method(std::nullopt);
}

boost::asio::awaitable<void> AuthContext::send_method(std::optional<AuthMechanism> method) const {
    auto span =
        kLog.info_span("send_method", {log::field("self", debug()), log::field("method", debug_form(method))}).enter();
    auto [reply_tx, reply_rx] = rt::oneshot<AuthReply>();
    auto message = std::make_unique<SetMethodMessage>(
        SetMethodMessage{std::move(reply_tx), std::move(method), log::current_peer_uid()});
    co_await rt::with_context("Send error: channel closed", tx_.send(std::move(message)));
    std::optional<AuthReply> reply = co_await reply_rx.recv();
    if (!reply) throw Error::from(rt::ChannelClosed{}).context("Recv error: channel closed");
    if (*reply) throw std::move(**reply);
}

}  // namespace vz::auth
