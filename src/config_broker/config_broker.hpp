#pragma once
// Keeps nix.conf in step with the login state and the feature flags while the
// daemon runs, asking for a nix-daemon restart only when the file changed.

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_status.hpp"
#include "config_broker/users_write_pending.hpp"
#include "nix_conf/config_writer.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace vz::config_broker {

// An empty request to restart nix-daemon.
using ReloadRequest = std::monostate;

// The next feature-change notice of a subscription.
using NextFeatureNotice = std::function<boost::asio::awaitable<orlimar_ivs::FeatureNotice>()>;

struct ConfigBroker {
    nix_conf::ConfigWriter writer;
    orlimar_ivs::Recorder recorder;
    rt::Receiver<auth::AuthStatus> auth_status;  // capacity 1; the authentication worker sends
    rt::Sender<ReloadRequest> reload;            // capacity 1; the supervision wait receives
    // Raised while a user's change held back may still rewrite nix.conf.
    std::shared_ptr<UsersWritePending> users_write_pending = std::make_shared<UsersWritePending>();

    // Subscribes to feature changes, then rewrites nix.conf once per wake-up
    // until the token fires, the subscription fails or closes, or the status
    // sender hangs up. Never fails.
    static boost::asio::awaitable<void> execute(ConfigBroker broker, rt::CancellationToken token);
};

// The least time between two writes of nix.conf that users' changes make:
// as often as nix-daemon is restarted at most.
inline constexpr std::chrono::seconds kUsersWriteGap{5};

// The loop after the subscription. A lagged notice is a wake-up like any
// other; only a closed one ends the loop. `owner` keeps `writer` and
// `reload` alive for the part that applies each change, which may end after
// the loop's frame when its task is dropped. A change a local user other
// than root caused within `users_gap` of the last write such a change made
// waits for the gap's end; the changes made meanwhile merge into its write.
// From such a change to the gap's end, or to a write that ends it sooner,
// `pending` is raised: nix.conf may yet be rewritten.
boost::asio::awaitable<void> run_broker(const nix_conf::ConfigWriter& writer, NextFeatureNotice next_notice,
                                        rt::Receiver<auth::AuthStatus>& auth_status,
                                        const rt::Sender<ReloadRequest>& reload, rt::CancellationToken token,
                                        std::shared_ptr<const void> owner = nullptr,
                                        rt::Duration users_gap = kUsersWriteGap,
                                        std::shared_ptr<UsersWritePending> pending =
                                            std::make_shared<UsersWritePending>());

}  // namespace vz::config_broker
