#include "config_broker/config_broker.hpp"

#include <optional>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/select.hpp"
#include "runtime/work_for.hpp"

namespace vz::config_broker {
namespace {

constexpr log::Target kLog{"veltrane_zivi::config_broker"};

std::string status_debug(const std::optional<auth::AuthStatus>& status) {
    return status ? "Some(" + auth::debug_form(*status) + ")" : "None";
}

// One wake-up: rewrite nix.conf and ask for a restart when it changed.
boost::asio::awaitable<void> apply_change(const nix_conf::ConfigWriter& writer,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): run_broker's writer and sender, which its owner keeps alive for this part
                                          const rt::Sender<ReloadRequest>& reload) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): run_broker's writer and sender, which its owner keeps alive for this part
    bool changed = false;
    try {
        changed = co_await writer.write_once();
    } catch (...) {
        const Error e = current_error();
        kLog.error({log::field("e", e.display())}, "failed to write out the new Nix configuration");
        co_return;
    }
    if (!changed) {
        kLog.trace("Config broker woke up, but the change was a noop");
        co_return;
    }
    // A restart already waiting starts nix-daemon after this write, so it
    // reads this nix.conf too: the request merges into it.
    if (reload.try_send(ReloadRequest{}) == rt::TrySend::closed) {
        const Error e = Error::from(rt::ChannelClosed{});
        kLog.error({log::field("e", e.display())}, "Failed to reload the daemon");
    }
}

}  // namespace

boost::asio::awaitable<void> run_broker(const nix_conf::ConfigWriter& writer, NextFeatureNotice next_notice,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): ConfigBroker::execute passes its own broker's members and awaits at once
                                        rt::Receiver<auth::AuthStatus>& auth_status,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): ConfigBroker::execute passes its own broker's members and awaits at once
                                        const rt::Sender<ReloadRequest>& reload, rt::CancellationToken token,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): ConfigBroker::execute passes its own broker's members and awaits at once
                                        std::shared_ptr<const void> owner) {
    // A receive that completes while another input wins the select keeps its
    // value here for a later pass instead of losing it.
    std::optional<orlimar_ivs::FeatureNotice> notice;
    std::optional<std::optional<rt::Received<auth::AuthStatus>>> status;
    // Both are raced in the select below, which ends every branch before it
    // returns, so what they name (this frame's) outlives them.
    auto receive_notice = [&]() -> boost::asio::awaitable<void> { notice = co_await next_notice(); };  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): raced in this frame's select only
    auto receive_status = [&]() -> boost::asio::awaitable<void> { status = co_await auth_status.recv_with_peer(); };  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): raced in this frame's select only
    for (;;) {
        if (token.is_cancelled()) co_return;
        if (!notice && !status) {
            co_await rt::select_biased(token.cancelled(), receive_notice(), receive_status());
            if (token.is_cancelled()) co_return;
        }
        // A change a user's request caused (their login) is applied for
        // them: the flags it reads count against their telemetry.
        std::optional<uid_t> requester;
        if (notice) {
            const orlimar_ivs::FeatureNotice taken = *std::exchange(notice, std::nullopt);
            if (taken == orlimar_ivs::FeatureNotice::Closed) {
                kLog.debug("Terminating the config broker task because the feature change notifier hung up.");
                co_return;
            }
        } else if (status) {
            const std::optional<rt::Received<auth::AuthStatus>> taken = *std::exchange(status, std::nullopt);
            const std::string shown = status_debug(taken ? std::optional(taken->value) : std::nullopt);
            kLog.trace({log::field("status", shown)}, "New auth status");
            if (!taken) {
                kLog.debug("Terminating the config broker task because the auth status sender hung up.");
                co_return;
            }
            requester = taken->peer;
        }
        co_await rt::work_for(requester, owner, apply_change(writer, reload));
    }
}

boost::asio::awaitable<void> ConfigBroker::execute(ConfigBroker moved_in, rt::CancellationToken token) {
    auto span = kLog.info_span("execute").enter();
    const auto owned = std::make_shared<ConfigBroker>(std::move(moved_in));
    ConfigBroker& broker = *owned;
    std::optional<orlimar_ivs::FeatureChangeReceiver> subscription =
        co_await broker.recorder.subscribe_to_feature_changes();
    if (!subscription) {
        kLog.debug("Failed to subscribe to feature changes.");
        co_return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): `subscription` lives in this frame, which awaits run_broker, the only caller, to its end
    NextFeatureNotice next_notice = [&subscription] { return subscription->recv(); };
    co_await run_broker(broker.writer, std::move(next_notice), broker.auth_status, broker.reload, std::move(token),
                        owned);
}

}  // namespace vz::config_broker
