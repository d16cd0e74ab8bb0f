#include "config_broker/config_broker.hpp"

#include <optional>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/work_for.hpp"

namespace vz::config_broker {
namespace {

constexpr log::Target kLog{"veltrane_zivi::config_broker"};

std::string status_debug(const std::optional<auth::AuthStatus>& status) {
    return status ? "Some(" + auth::debug_form(*status) + ")" : "None";
}

// What a pass did to nix.conf.
enum class Pass : unsigned char { noop, wrote, failed };

// One wake-up: rewrite nix.conf and ask for a restart when it changed. What
// the write did to the machine, and its failure, are the daemon's own lines,
// whoever asked for the change.
boost::asio::awaitable<Pass> apply_change(const nix_conf::ConfigWriter& writer,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): run_broker's writer and sender, which its owner keeps alive for this part
                                          const rt::Sender<ReloadRequest>& reload) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): run_broker's writer and sender, which its owner keeps alive for this part
    bool changed = false;
    try {
        changed = co_await writer.write_once();
    } catch (...) {
        const Error e = current_error();
        const log::PeerScope daemons_own(std::nullopt);
        kLog.error({log::field("e", e.display())}, "failed to write out the new Nix configuration");
        co_return Pass::failed;
    }
    if (!changed) {
        kLog.trace("Config broker woke up, but the change was a noop");
        co_return Pass::noop;
    }
    // A restart already waiting starts nix-daemon after this write, so it
    // reads this nix.conf too: the request merges into it.
    if (reload.try_send(ReloadRequest{}) == rt::TrySend::closed) {
        const Error e = Error::from(rt::ChannelClosed{});
        const log::PeerScope daemons_own(std::nullopt);
        kLog.error({log::field("e", e.display())}, "Failed to reload the daemon");
    }
    co_return Pass::wrote;
}

// A user's change that comes within the gap after the last write a user's
// change made: when nix.conf already holds what it asks for there is nothing
// to write; otherwise it waits for the gap's end (true).
boost::asio::awaitable<bool> must_wait(const nix_conf::ConfigWriter& writer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): run_broker's writer, which its owner keeps alive for this part
    if (!co_await writer.is_current()) {
        kLog.trace("A user's change waits for the end of the gap after the last write of users' changes");
        co_return true;
    }
    kLog.trace("Config broker woke up, but the change was a noop");
    co_return false;
}

}  // namespace

boost::asio::awaitable<void> run_broker(const nix_conf::ConfigWriter& writer, NextFeatureNotice next_notice,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): ConfigBroker::execute passes its own broker's members and awaits at once
                                        rt::Receiver<auth::AuthStatus>& auth_status,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): ConfigBroker::execute passes its own broker's members and awaits at once
                                        const rt::Sender<ReloadRequest>& reload, rt::CancellationToken token,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): ConfigBroker::execute passes its own broker's members and awaits at once
                                        std::shared_ptr<const void> owner, rt::Duration users_gap,
                                        std::shared_ptr<UsersWritePending> pending) {
    // A receive that completes while another input wins the select keeps its
    // value here for a later pass instead of losing it.
    std::optional<orlimar_ivs::FeatureNotice> notice;
    std::optional<std::optional<rt::Received<auth::AuthStatus>>> status;
    // Both are raced in the select below, which ends every branch before it
    // returns, so what they name (this frame's) outlives them.
    auto receive_notice = [&]() -> boost::asio::awaitable<void> { notice = co_await next_notice(); };  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): raced in this frame's select only
    auto receive_status = [&]() -> boost::asio::awaitable<void> { status = co_await auth_status.recv_with_peer(); };  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): raced in this frame's select only
    // Users' changes are written at most once a gap, as nix-daemon restarts:
    // one that comes sooner waits for the gap's end, merged with all that
    // come meanwhile, and is written then for the last user who asked (or
    // sooner by a pass of root's or the daemon's, which never waits).
    std::optional<rt::Clock::time_point> users_write;
    std::optional<std::optional<uid_t>> waiting;
    // From a user's change within the gap to the gap's end (or a write that
    // ends it sooner), nix.conf may still be rewritten: `pending` says so.
    bool held = false;
    const auto release = [&] {
        held = false;
        pending->lower();
    };
    struct LowerAtEnd {
        std::shared_ptr<UsersWritePending> pending;
        ~LowerAtEnd() { pending->lower(); }
    } const lower_at_end{pending};
    const auto pass_for = [&](std::optional<uid_t> requester) -> boost::asio::awaitable<void> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once in this frame
        const Pass pass = co_await rt::work_for(requester, owner, apply_change(writer, reload));
        if (requester && pass != Pass::noop) users_write = rt::Clock::now();
        waiting.reset();
        release();
    };
    for (;;) {
        if (token.is_cancelled()) co_return;
        if (!notice && !status) {
            bool due = false;
            if (held) {
                const auto woke = co_await rt::select_biased(token.cancelled(), receive_notice(), receive_status(),
                                                             rt::sleep_until(*users_write + users_gap));
                due = woke.index() == 3;
            } else {
                co_await rt::select_biased(token.cancelled(), receive_notice(), receive_status());
            }
            if (token.is_cancelled()) co_return;
            if (due) {
                if (waiting)
                    co_await pass_for(*waiting);
                else
                    release();
                continue;
            }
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
        if (requester && users_write && rt::Clock::now() < *users_write + users_gap) {
            held = true;
            pending->raise();
            if (co_await rt::work_for(requester, owner, must_wait(writer)))
                waiting.emplace(requester);
            else
                waiting.reset();
            continue;
        }
        co_await pass_for(requester);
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
                        owned, kUsersWriteGap, broker.users_write_pending);
}

}  // namespace vz::config_broker
