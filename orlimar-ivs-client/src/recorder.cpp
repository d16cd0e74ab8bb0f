/*
 * Offers the calls by which the program records telemetry, and turns each into messages for two
 * tasks: the collator, which takes events and identity changes, and the configuration proxy, which
 * makes check-ins and answers flag lookups. Calls that need an answer send a oneshot sender along
 * and wait on its other end. A change of identity is followed by a refresh, which asks the
 * collator for session properties, has the proxy check in with them and forwards the result to the
 * collator. Failures are mostly logged or returned as empty results, so that telemetry does not
 * break its caller.
 */
#include "orlimar_ivs/recorder.hpp"

#include "error/error.hpp"
#include "logging/cut_text.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "signals.hpp"
#include "valid_text.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::recorder"};

// Sends on a channel; logs `message` with the error and carries on when the
// receiving task has ended.
template <class T, class S>
boost::asio::awaitable<bool> enqueue(vz::rt::Sender<T> sender, S signal, std::string message) {
    try {
        // The signal is wrapped in the channel's own message type here, so callers can pass the
        // bare alternative.
        co_await sender.send(T(std::move(signal)));
        co_return true;
    } catch (const vz::Error& e) {
        kLog.error({vz::log::field("error", e.display())}, "{}", message);
        co_return false;
    }
}

// Whether the running task may cause one more telemetry record: the daemon's
// own work and root's always may, another local user within its rate.
bool admitted(PeerAdmission& peers) {
    const auto peer = vz::log::current_peer_uid();
    // Without a peer uid the limiter is not consulted, so such work uses up no tokens.
    return !peer || peers.admit(*peer);
}

}  // namespace

std::string display(FullDuplexError error) {
    switch (error) {
        case FullDuplexError::SendFailed: return "Failed to request session properties";
        case FullDuplexError::ReplyFailed: return "Error waiting for a reply: channel closed";
    }
    return {};
}

FeatureChangeReceiver::FeatureChangeReceiver(std::unique_ptr<detail::FeatureChangeLink> link)
    : link_(std::move(link)) {}
// Destroying or replacing the unique_ptr needs the complete FeatureChangeLink type, which is
// available here.
FeatureChangeReceiver::FeatureChangeReceiver(FeatureChangeReceiver&&) noexcept = default;
FeatureChangeReceiver& FeatureChangeReceiver::operator=(FeatureChangeReceiver&&) noexcept = default;
FeatureChangeReceiver::~FeatureChangeReceiver() = default;

boost::asio::awaitable<FeatureNotice> FeatureChangeReceiver::recv() {
    auto got = co_await link_->receiver.recv();
    // The change itself is discarded; the subscriber learns only that something changed. Lagging
    // is reported apart from closing because the subscription can still be used after it.
    if (got) co_return FeatureNotice::Changed;
    co_return got.error().kind() == vz::rt::BroadcastError::Kind::lagged ? FeatureNotice::Lagged
                                                                          : FeatureNotice::Closed;
}

Recorder::Recorder(std::shared_ptr<const detail::RecorderLinks> links, bool refresh_enabled)
    : links_(std::move(links)), refresh_enabled_(refresh_enabled) {}

// Takes one of two paths: without a peer uid it waits for the collator's channel to accept the
// event, and with one it goes through admission and never waits.
boost::asio::awaitable<void> Recorder::record(std::string name, std::optional<Json> properties) const {
    auto span = kLog.trace_span("recording the event").enter();
    const auto peer = vz::log::current_peer_uid();
    if (!peer) {
        co_await enqueue(links_->collator, raw::Event{std::move(name), std::move(properties)},
                         "Failed to enqueue an event message");
        co_return;
    }
    // An event a local user caused is bounded in rate and size, and the
    // request that records it never waits: a full channel drops it.
    if (!links_->peers->admit(*peer)) co_return;
    // Cutting comes after admission, so a refused event costs no work on its texts.
    if (properties) properties = cut_texts(std::move(*properties));
    vz::log::cut_text(name);
    raw::Event event{std::move(name), std::move(properties)};
    switch (links_->collator.try_send(RawSignal(std::move(event)))) {
        case vz::rt::TrySend::sent: break;
        // The token taken by admit() is not given back, so an event dropped here still counts
        // against the user's rate.
        case vz::rt::TrySend::full: links_->peers->count_channel_full(); break;
        case vz::rt::TrySend::closed:
            kLog.error({vz::log::field("error", std::string_view("channel closed"))},
                       "Failed to enqueue an event message");
            break;
    }
}

// The identity message is queued before the refresh starts, so the refresh's request for session
// properties enters the same channel behind it and is answered with the new identity in place.
// Swapping the two could check in with the old one. The enqueue result is ignored, so the refresh
// is tried even if the message could not be sent. The following methods that change person, group
// or alias, and reset(), keep the same order.
boost::asio::awaitable<void> Recorder::identify_with_properties(std::string distinct_id,
                                                                IdentifyProperties properties) const {
    {
        // The inner block ends this span before the refresh opens its own.
        auto span = kLog.trace_span("sending the Identify message").enter();
        co_await enqueue(links_->collator, raw::Identify{std::move(distinct_id), std::move(properties)},
                         "Failed to enqueue swap_identity message");
    }
    auto span = kLog.trace_span("triggering a configuration refresh").enter();
    co_await trigger_configuration_refresh();
}

boost::asio::awaitable<void> Recorder::set_person_properties(IdentifyProperties properties) const {
    {
        auto span = kLog.trace_span("sending the SetPersonProperties message").enter();
        co_await enqueue(links_->collator, raw::SetPersonProperties{std::move(properties)},
                         "Failed to enqueue set_person_properties message");
    }
    auto span = kLog.trace_span("triggering a configuration refresh").enter();
    co_await trigger_configuration_refresh();
}

boost::asio::awaitable<void> Recorder::add_group(std::string key, std::string id) const {
    {
        auto span = kLog.trace_span("sending the AddGroup message").enter();
        co_await enqueue(links_->collator, raw::AddGroup{std::move(key), std::move(id)},
                         "Failed to enqueue AddGroup message");
    }
    auto span = kLog.trace_span("triggering a configuration refresh").enter();
    co_await trigger_configuration_refresh();
}

boost::asio::awaitable<void> Recorder::alias(std::string alias) const {
    {
        auto span = kLog.trace_span("sending the Alias message").enter();
        co_await enqueue(links_->collator, raw::Alias{std::move(alias)}, "Failed to enqueue Alias message");
    }
    auto span = kLog.trace_span("triggering a configuration refresh").enter();
    co_await trigger_configuration_refresh();
}

// Since the refresh comes after the Reset message, its check-in is made with the session
// properties as they stand after the reset.
boost::asio::awaitable<void> Recorder::reset() const {
    {
        auto span = kLog.trace_span("sending the Reset message").enter();
        co_await enqueue(links_->collator, raw::Reset{}, "Failed to enqueue reset message");
    }
    auto span = kLog.trace_span("triggering a configuration refresh").enter();
    co_await trigger_configuration_refresh();
}

// Returns once the message is queued and learns nothing of how the sending went; deliver_now() is
// the variant that waits for the outcome.
boost::asio::awaitable<void> Recorder::flush_now() const {
    co_await enqueue(links_->collator, raw::FlushNow{}, "Failed to enqueue a FlushNow message");
}

// Sends the same FlushNow message but with a reply sender inside, then waits for the collator's
// answer. Both ways of losing the collator become a Failed delivery with its own text, so the
// caller gets a Delivery in each case and needs no exception handling for a closed channel.
boost::asio::awaitable<Delivery> Recorder::deliver_now() const {
    auto [reply, answer] = vz::rt::oneshot<Delivery>();
    if (!co_await enqueue(links_->collator, raw::FlushNow{std::move(reply)},
                          "Failed to enqueue a FlushNow message")) {
        co_return Delivery{Delivery::Outcome::Failed, "the telemetry client has ended"};
    }
    // Empty when the reply sender was destroyed unused, which happens if the collator ends with
    // the message still pending.
    auto delivered = co_await answer.recv();
    if (!delivered) co_return Delivery{Delivery::Outcome::Failed, "the telemetry client ended before sending"};
    co_return std::move(*delivered);
}

// Exactly one half of the pair is set: the properties on success, or the error that tells whether
// the request or the reply failed. Nothing is logged here; the caller decides how serious it is.
boost::asio::awaitable<std::pair<std::optional<Json>, std::optional<FullDuplexError>>>
Recorder::get_session_properties() const {
    auto [reply, answer] = vz::rt::oneshot<Json>();
    try {
        auto span = kLog.trace_span("sending the GetSessionProperties message").enter();
        co_await links_->collator.send(RawSignal(raw::GetSessionProperties{std::move(reply)}));
    } catch (const vz::Error&) {
        co_return std::pair{std::optional<Json>(), std::optional(FullDuplexError::SendFailed)};
    }
    auto span = kLog.trace_span("waiting for reply").enter();
    auto properties = co_await answer.recv();
    if (!properties) co_return std::pair{std::optional<Json>(), std::optional(FullDuplexError::ReplyFailed)};
    co_return std::pair{std::move(properties), std::optional<FullDuplexError>()};
}

// Runs the whole refresh before returning: session properties from the collator, a check-in by the
// proxy, and the outcome back to the collator. Callers that await it therefore wait for the
// check-in too. A paused client or a peer over its rate returns before any message is sent.
boost::asio::awaitable<void> Recorder::trigger_configuration_refresh() const {
    if (!refresh_enabled_) {
        kLog.trace("Not refreshing configuration because it is paused");
        co_return;
    }
    // A peer's refreshes count against its rate like its events.
    if (!admitted(*links_->peers)) co_return;
    auto [reply, answer] = vz::rt::oneshot<CheckinReply>();
    // Stays an empty object if the collator cannot supply the properties; the check-in is still
    // asked for.
    Json session = Json::object();
    {
        auto span = kLog.debug_span("request session properties").enter();
        auto [properties, failure] = co_await get_session_properties();
        if (failure) {
            kLog.debug({vz::log::field("e", display(*failure))}, "Failed to get session properties");
        } else {
            session = std::move(*properties);
        }
    }
    {
        auto span = kLog.debug_span("request immediate check-in").enter();
        // The result is not checked: if the proxy has ended, the reply sender is destroyed with
        // the unsent message, and the wait below finds the channel closed and returns.
        co_await enqueue(links_->proxy, proxy::CheckInNow{std::move(session), std::move(reply)},
                         "Failed to enqueue CheckInNow message");
    }
    std::optional<CheckinReply> received;
    {
        auto span = kLog.debug_span("receive feature facts").enter();
        // This coroutine holds the receiving end while it waits. The proxy does not make a
        // check-in whose requester has gone, so abandoning the wait can also cancel the check-in.
        received = co_await answer.recv();
        if (!received) {
            kLog.error({vz::log::field("error", std::string_view("channel closed"))},
                       "Failed to refresh the configuration");
            co_return;
        }
    }
    auto span = kLog.debug_span("forward feature facts").enter();
    try {
        // The proxy answers this method, so passing the check-in and its feature facts to the
        // collator is done here. Without this step the collator would not learn of them from this
        // refresh.
        co_await links_->collator.send(RawSignal(
            raw::UpdateFeatureConfiguration{std::move(received->checkin), std::move(received->feature_facts)}));
    } catch (const vz::Error& e) {
        kLog.error({vz::log::field("e", e.display())}, "Failed to forward updated feature facts");
    }
}

// The proxy hands over a broadcast receiver through the oneshot, which is then wrapped so that
// callers see only notices. The result is empty if the request could not be sent or was never
// answered.
boost::asio::awaitable<std::optional<FeatureChangeReceiver>> Recorder::subscribe_to_feature_changes() const {
    auto span = kLog.debug_span("subscribe to feature changes").enter();
    auto [reply, answer] = vz::rt::oneshot<vz::rt::BroadcastReceiver<FeatureChange>>();
    if (!co_await enqueue(links_->proxy, proxy::Subscribe{std::move(reply)},
                          "Failed to request subscription to feature changes")) {
        co_return std::nullopt;
    }
    auto receiver = co_await answer.recv();
    if (!receiver) {
        kLog.error({vz::log::field("error", std::string_view("channel closed"))},
                   "No response when waiting a feature change subscriber");
        co_return std::nullopt;
    }
    co_return FeatureChangeReceiver(std::make_unique<detail::FeatureChangeLink>(std::move(*receiver)));
}

// Looks the flag up in the proxy's current check-in and records that it was used. The result is
// empty both for an unknown flag and for a proxy that has ended; the latter is logged only at
// trace level.
boost::asio::awaitable<std::optional<JsonFeature>> Recorder::get_feature_json(std::string key) const {
    auto span = kLog.info_span("get_feature", {vz::log::debug_field("key", key)}).enter();
    auto [reply, answer] = vz::rt::oneshot<std::shared_ptr<const JsonFeature>>();
    try {
        auto requesting = kLog.trace_span("requesting feature from the configuration proxy").enter();
        // `key` is copied into the message because the event below needs it again.
        co_await links_->proxy.send(ConfigurationProxySignal(proxy::GetFeature{key, std::move(reply)}));
    } catch (const vz::Error& e) {
        kLog.trace({vz::log::field("e", e.display())}, "Error sending the feature flag request");
        co_return std::nullopt;
    }
    // Two levels of absence: an empty optional means that no answer came, a null pointer inside it
    // that the proxy answered without a feature.
    std::optional<std::shared_ptr<const JsonFeature>> found;
    {
        auto waiting = kLog.trace_span("waiting for the feature").enter();
        found = co_await answer.recv();
    }
    if (!found) {
        kLog.trace({vz::log::field("e", std::string_view("channel closed"))}, "Error requesting the feature flag");
        co_return std::nullopt;
    }
    if (!*found) co_return std::nullopt;
    // Only a found flag is recorded. For a peer this goes through the same rate limit as its other
    // events, but a dropped event does not affect the value returned.
    co_await record("$feature_flag_called",
                    Json{{"$feature_flag", key}, {"$feature_flag_response", (*found)->variant}});
    // The feature is shared and const, so the caller receives its own copy of the variant and
    // payload.
    co_return JsonFeature{(*found)->variant, (*found)->payload};
}

}  // namespace orlimar_ivs
