#pragma once
// The configuration proxy task: holder of the current check-in, which it
// refreshes every 7200 seconds and on request, answering flag lookups from it
// and telling subscribers when it changed. Check-ins asked for by root and the
// daemon are made before those local users asked for, and one whose
// requester has gone is not made.

#include <chrono>
#include <memory>
#include <optional>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/transport.hpp"
#include "signals.hpp"

namespace orlimar_ivs {

inline constexpr std::chrono::seconds checkin_interval{7200};

class ConfigurationProxy {
public:
    ConfigurationProxy(std::shared_ptr<Transport> transport, vz::rt::Receiver<ConfigurationProxySignal> incoming,
                       vz::rt::Sender<RawSignal> collator);

    // Replaces the current check-in without computing anything or notifying.
    void bootstrap_checkin(std::optional<Checkin> checkin);

    // The task body; returns once every recorder is gone.
    static boost::asio::awaitable<void> execute(ConfigurationProxy proxy,
                                                std::chrono::steady_clock::duration interval = checkin_interval);

    ConfigurationProxy(ConfigurationProxy&&) noexcept = default;

private:
    // A check-in asked for, with the local user whose request asked for it
    // (none: root or the daemon).
    struct CheckinRequest {
        Json session_properties;
        vz::rt::OneshotSender<CheckinReply> reply;
        std::optional<uid_t> requester;
    };

    boost::asio::awaitable<void> execute_incoming_worker(vz::rt::Sender<CheckinRequest> checkin_trigger);
    // `owner` keeps this proxy alive for the part that makes a requester's
    // check-in, which may end after the proxy's frame when the task is dropped.
    boost::asio::awaitable<void> execute_checkin_worker(std::shared_ptr<const void> owner,
                                                        vz::rt::Receiver<CheckinRequest> requests,
                                                        std::chrono::steady_clock::duration interval);
    boost::asio::awaitable<void> handle_message_check_in_now(Json session_properties,
                                                             vz::rt::OneshotSender<CheckinReply> reply);
    boost::asio::awaitable<void> check_in_now();
    CheckinReply reply_from_stored() const;

    std::shared_ptr<Transport> transport_;
    std::optional<vz::rt::Receiver<ConfigurationProxySignal>> incoming_;
    vz::rt::Sender<RawSignal> collator_;
    FeatureChangeSender changes_;
    // Touched only by the task's two workers, which share one strand.
    std::optional<Checkin> current_;
};

}  // namespace orlimar_ivs
