/*
 * Keeps the latest check-in, answers flag queries from it and refreshes it. Two workers run side
 * by side on one shared proxy: the first answers clients at once and puts check-in requests in a
 * bounded queue, the second takes them from it and also checks in when the refresh interval has
 * passed. Only the second worker talks to the transport, one check-in at a time, so a slow server
 * does not hold up lookups. A check-in that fails leaves the stored one in place, and the
 * requester is answered from that.
 */
#include "configuration_proxy.hpp"

#include <fmt/format.h>


#include "error/error.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/work_for.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::configuration_proxy"};


// Shows only whether there is a check-in, but the feature facts in full.
std::string reply_debug(const CheckinReply& reply) {
    return fmt::format("({}, {})", reply.checkin ? "Some(Checkin)" : "None", reply.feature_facts.dump());
}

void log_failure(std::string_view message, const vz::Error& e) {
    kLog.debug({vz::log::field("e", e.display())}, "{}", message);
}

}  // namespace

// Only the sending half of the broadcast is kept, so there are no subscribers until a Subscribe
// message makes one.
ConfigurationProxy::ConfigurationProxy(std::shared_ptr<Transport> transport,
                                       vz::rt::Receiver<ConfigurationProxySignal> incoming,
                                       vz::rt::Sender<RawSignal> collator)
    : transport_(std::move(transport)),
      incoming_(std::move(incoming)),
      collator_(std::move(collator)),
      changes_(vz::rt::broadcast<FeatureChange>(1).first) {}

// Seeds the stored check-in, so lookups can be answered before the first refresh. It has to be
// called before execute, which moves the proxy away.
void ConfigurationProxy::bootstrap_checkin(std::optional<Checkin> checkin) { current_ = std::move(checkin); }

CheckinReply ConfigurationProxy::reply_from_stored() const {
    // With nothing stored the requester still gets a reply, one without a check-in.
    if (!current_) return CheckinReply{};
    return CheckinReply{current_, current_->as_feature_facts()};
}

boost::asio::awaitable<void> ConfigurationProxy::execute(ConfigurationProxy moved_in,
                                                         std::chrono::steady_clock::duration interval) {
    auto span = kLog.info_span("execute").enter();
    // Both workers and the work done for a requester need the proxy at one lasting address; the
    // shared pointer is also handed on as the owner that keeps it alive.
    const auto proxy = std::make_shared<ConfigurationProxy>(std::move(moved_in));
    auto [trigger, requests] = vz::rt::channel<CheckinRequest>(100, vz::rt::Order::root_first);
    // The workers end together: when the clients hang up, the first returns and the wait for the
    // second is given up.
    co_await vz::rt::select_biased(proxy->execute_incoming_worker(std::move(trigger)),
                                   proxy->execute_checkin_worker(proxy, std::move(requests), interval));
}

boost::asio::awaitable<void> ConfigurationProxy::execute_incoming_worker(
    vz::rt::Sender<CheckinRequest> checkin_trigger) {
    // The receiver moves into this frame and goes with it, so the worker can be run only once.
    auto incoming = std::move(*incoming_);
    incoming_.reset();
    auto span = kLog.info_span("execute_incoming_worker").enter();
    for (;;) {
        auto received = co_await incoming.recv_with_peer();
        if (!received) {
            kLog.debug("Configuration proxy clients hung up, shutting down");
            co_return;
        }
        auto* message = &received->value;
        if (auto* m = std::get_if<proxy::QueryIfCheckedIn>(message)) {
            auto status = current_ ? CheckinStatus::CheckedIn : CheckinStatus::NotYet;
            if (!std::move(m->reply).send(status)) {
                auto text = fmt::format("Replying with a collated message failed: {}",
                                        status == CheckinStatus::CheckedIn ? "CheckedIn" : "NotYet");
                kLog.debug({vz::log::field("e", text)}, "Failure while handling a QueryIfCheckedIn message");
            }
        } else if (auto* m = std::get_if<proxy::GetFeature>(message)) {
            // Stays empty both when there is no check-in and when the flag is unknown; the
            // requester cannot tell the two apart.
            std::shared_ptr<const JsonFeature> feature;
            if (current_) {
                auto it = current_->options.find(m->name);
                if (it != current_->options.end()) feature = it->second;
            }
            // Built before the send, which moves the flag away, since the text is needed when the
            // send fails.
            std::string shown = feature ? fmt::format("Some({})", debug_text(*feature)) : "None";
            if (!std::move(m->reply).send(std::move(feature))) {
                auto text = fmt::format("Replying with a collated message failed: {}", shown);
                kLog.debug({vz::log::field("e", text)}, "Failure while handling a GetFeature message");
            }
        } else if (auto* m = std::get_if<proxy::CheckInNow>(message)) {
            // Flag lookups never wait behind check-ins: with the queue full
            // (a collector that does not answer), a check-in is coming anyway
            // and this one is answered at once from the stored check-in.
            // Root's and the daemon's requests have room of their own there,
            // and are taken first.
            const vz::log::PeerScope requester(received->peer);
            // The full case below still uses request.reply, so try_send must leave the request
            // whole when it does not take it.
            CheckinRequest request{std::move(m->session_properties), std::move(m->reply), received->peer};
            switch (checkin_trigger.try_send(std::move(request))) {
            case vz::rt::TrySend::sent:
                break;
            case vz::rt::TrySend::full:
                kLog.debug("Check-ins queued in full; answering from the stored check-in");
                std::move(request.reply).send(reply_from_stored());
                break;
            case vz::rt::TrySend::closed:
                kLog.debug({vz::log::field("e", std::string_view("channel closed"))},
                           "Failure while handling a CheckInNow message");
                break;
            }
        } else if (auto* m = std::get_if<proxy::Subscribe>(message)) {
            // A subscriber hears only of changes sent after this point; the current flags have to
            // be asked for separately.
            if (!std::move(m->reply).send(changes_.subscribe())) {
                auto text = std::string("Replying with a collated message failed: Receiver");
                kLog.debug({vz::log::field("e", text)}, "Failure while handling a Subscribe message");
            }
        }
    }
}

boost::asio::awaitable<void> ConfigurationProxy::execute_checkin_worker(
    std::shared_ptr<const void> owner, vz::rt::Receiver<CheckinRequest> requests,
    std::chrono::steady_clock::duration interval) {
    // A deadline of now makes the first check-in due at once instead of one interval later.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        // A waiting request goes ahead of a refresh that is due, and serving it pushes that
        // refresh back.
        std::optional<CheckinRequest> request = requests.try_recv();
        bool tick = false;
        if (!request) {
            if (std::chrono::steady_clock::now() >= deadline) {
                tick = true;
            } else {
                // Waits only when nothing is queued and the deadline lies ahead, and ends with
                // whichever comes first.
                auto woke = co_await vz::rt::select_biased(requests.recv(), vz::rt::sleep_until(deadline));
                if (woke.index() == 0) {
                    request = std::move(woke.get<0>());
                    // recv gives nothing only when the queue is closed, unlike try_recv above,
                    // where it may just be empty.
                    if (!request) {
                        kLog.debug("Incoming worker hung up, shutting down");
                        co_return;
                    }
                } else {
                    tick = true;
                }
            }
        }
        if (request) {
            // Made for whoever asked, and only while they wait for it.
            if (request->reply.receiver_gone()) {
                const vz::log::PeerScope requester(request->requester);
                kLog.debug("Not checking in for a requester that has gone");
                // Leaves the deadline alone, as no check-in was made.
                continue;
            }
            try {
                co_await vz::rt::work_for(request->requester, owner,
                                          handle_message_check_in_now(std::move(request->session_properties),
                                                                      std::move(request->reply)));
            } catch (const vz::Error& e) {
                const vz::log::PeerScope requester(request->requester);
                log_failure("Failure while handling a CheckInNow message", e);
            }
            // Counts a full interval from the end of the request, even a failed one. With an
            // interval of 60 minutes and a request done at minute 20, the next refresh is due at
            // minute 80.
            deadline = std::chrono::steady_clock::now() + interval;
        } else if (tick) {
            kLog.debug("Checking in after the refresh interval ticked");
            // Moves on from the old deadline, not from now, and before the check-in, so a failure
            // does not cause an instant retry. After a slow one, missed ticks are made up: with an
            // interval of 10, a tick due at 0 that takes 25 is followed at once by those due at 10
            // and 20, and then by a wait until 30.
            deadline += interval;
            try {
                co_await check_in_now();
            } catch (const vz::Error& e) {
                log_failure("Failure processing a refresh tick", e);
            }
        }
    }
}

// A transport failure is logged and leaves fresh empty, so nothing counts as changed and the reply
// holds what was stored before. The only failure this method raises itself is that the requester
// has gone.
boost::asio::awaitable<void> ConfigurationProxy::handle_message_check_in_now(
    Json session_properties, vz::rt::OneshotSender<CheckinReply> reply) {
    std::optional<Checkin> fresh;
    try {
        fresh = co_await transport_->checkin(std::move(session_properties));
    } catch (...) {
        auto e = vz::current_error();
        kLog.debug({vz::log::field("e", e.display())}, "Error refreshing checkin configuration");
    }
    // The first successful check-in counts as a change, because there is nothing stored to equal
    // it.
    bool changed = fresh && !(current_ && *current_ == *fresh);
    // The diff must be taken before current_ is replaced, and is worked out only when it will be
    // logged.
    if (kLog.enabled(vz::log::Level::trace)) {
        auto diff = checkin_diff(fresh, current_).value_or("No change");
        kLog.trace({vz::log::field("changed", changed), vz::log::field("diff", diff)}, "Checked in");
    }
    if (changed) current_ = std::move(fresh);
    auto answer = reply_from_stored();
    std::string shown = reply_debug(answer);
    bool delivered = std::move(reply).send(std::move(answer));
    // The stored flags changed whether or not the requester is still there,
    // so subscribers hear of it either way.
    if (changed && changes_.send(FeatureChange{}) == 0) {
        kLog.debug({vz::log::field("e", std::string_view("channel closed"))},
                   "Error notifying subscribers to changed feature configuration");
    }
    // Thrown last, so a requester that has gone costs neither the new check-in nor the notice to
    // subscribers.
    if (!delivered) {
        throw vz::Error(fmt::format("Replying with a collated message failed: {}", shown)).without_location();
    }
}

// Does for a refresh what a client does for CheckInNow: it gets the session properties from the
// collator, then makes the check-in with itself as the requester. A failure at any step is thrown
// to the worker, which logs it and waits for the next tick.
boost::asio::awaitable<void> ConfigurationProxy::check_in_now() {
    auto [reply, properties] = vz::rt::oneshot<Json>();
    try {
        auto sending = kLog.trace_span("sending the GetSessionProperties message").enter();
        co_await collator_.send(raw::GetSessionProperties{std::move(reply)});
    } catch (const vz::Error& e) {
        kLog.debug({vz::log::field("e", e.display())}, "Failure requesting session properties");
        throw vz::Error("channel closed").without_location();
    }
    std::optional<Json> session;
    {
        auto waiting = kLog.trace_span("waiting for reply").enter();
        session = co_await properties.recv();
    }
    // Empty when the collator dropped the request without answering, for example because taking
    // the snapshot failed.
    if (!session) throw vz::Error("channel closed").without_location();
    auto [checkin_reply, checkin_answer] = vz::rt::oneshot<CheckinReply>();
    co_await handle_message_check_in_now(std::move(*session), std::move(checkin_reply));
    // The answer was sent before the call above returned, so this does not wait on the server.
    auto answer = co_await checkin_answer.recv();
    if (!answer) throw vz::Error("channel closed").without_location();
    kLog.debug({vz::log::field("reply", reply_debug(*answer))}, "Checked in after timeout");
}

}  // namespace orlimar_ivs
