/*
 * Holds who the user is and turns raw signals into finished events for the submitter. Creation
 * settles the identifiers from several sources in a fixed order of precedence, then one loop takes
 * signals in turn and handles each to its end before the next. That makes an event carry the
 * identity, facts and groups as the signals before it left them. Changes to the stored part of the
 * state are written out as they happen, but a failed write is only logged. A message that fails is
 * dropped, while a closed submitter or a cancellation ends the loop.
 */
#include "collator.hpp"

#include <chrono>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/work_for.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "valid_text.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::collator"};

// The one failure that ends the task: the submitter is gone.
class SubmitterClosed : public vz::TypedError<SubmitterClosed> {
public:
    SubmitterClosed() : TypedError("SubmitterClosed(channel closed)") {}
};

std::string timestamp_now() { return vz::format_rfc3339(vz::now(), std::chrono::seconds(0)); }

}  // namespace

// Leaves the identifiers as empty texts; create must settle them before the collator is used.
Collator::Collator(std::unique_ptr<SystemSnapshotter> snapshotter, std::unique_ptr<Storage> storage,
                   vz::rt::Receiver<RawSignal> incoming, vz::rt::Sender<CollatedSignal> outgoing,
                   std::shared_ptr<PeerAdmission> peers)
    : snapshotter_(std::move(snapshotter)),
      storage_(std::move(storage)),
      incoming_(std::move(incoming)),
      outgoing_(std::move(outgoing)),
      peers_(std::move(peers)) {}

boost::asio::awaitable<Collator> Collator::create(std::unique_ptr<SystemSnapshotter> snapshotter,
                                                  std::unique_ptr<Storage> storage,
                                                  vz::rt::Receiver<RawSignal> incoming,
                                                  vz::rt::Sender<CollatedSignal> outgoing, Json facts, Groups groups,
                                                  Correlation correlation, ExplicitIds ids,
                                                  std::shared_ptr<PeerAdmission> peers) {
    Collator c(std::move(snapshotter), std::move(storage), std::move(incoming), std::move(outgoing),
               std::move(peers));
    std::optional<StoredProperties> stored;
    try {
        stored = co_await c.storage_->load();
    } catch (...) {
        // A record that cannot be loaded counts as none.
    }
    // The session id is not part of the stored record, so without one from the correlation each
    // creation starts a new session.
    c.session_id_ = correlation.session_id.value_or(vz::Uuid::new_v7().to_string());
    // An explicit id beats the stored one, which beats the correlated one, and a new one is made
    // only when all three are missing. With a stored "A" and a correlated "B" the result is "A".
    if (ids.anonymous_distinct_id) {
        c.anonymous_distinct_id_ = AnonymousDistinctId(*ids.anonymous_distinct_id);
    } else if (stored) {
        c.anonymous_distinct_id_ = stored->anonymous_distinct_id;
    } else if (correlation.anon_distinct_id) {
        c.anonymous_distinct_id_ = AnonymousDistinctId(*correlation.anon_distinct_id);
    } else {
        c.anonymous_distinct_id_ = AnonymousDistinctId::make();
    }
    if (ids.distinct_id) {
        c.distinct_id_ = ids.distinct_id;
    } else if (stored && stored->distinct_id) {
        c.distinct_id_ = stored->distinct_id;
    } else {
        c.distinct_id_ = correlation.distinct_id;
    }
    if (ids.device_id) {
        c.device_id_ = DeviceId(*ids.device_id);
    } else if (stored) {
        c.device_id_ = stored->device_id;
    } else if (correlation.device_id) {
        c.device_id_ = DeviceId(*correlation.device_id);
    } else {
        c.device_id_ = DeviceId::make();
    }
    c.groups_ = valid_texts(groups);
    c.facts_ = valid_texts(std::move(facts));
    if (stored) c.checkin_ = stored->checkin;
    // A missing or unreadable record is always written, so that ids made above last beyond this
    // run. An unchanged record costs no write.
    if (!stored || !(c.properties_to_store() == *stored)) co_await c.persist_storage();
    co_return c;
}

// Until the user is identified, the anonymous id stands in, and events then carry the same text in
// both id fields.
std::string Collator::distinct_id() const { return distinct_id_.value_or(anonymous_distinct_id_.text()); }

// Reads the state without changing it, so anything an event should reflect must be set before the
// call. Each event gets a new UUID and the time of this call, not the time its signal was sent.
std::unique_ptr<Event> Collator::msg_to_event(SystemSnapshot snapshot, std::string name,
                                              std::optional<Json> properties, bool caused_by_peer) const {
    auto event = std::make_unique<Event>();
    event->caused_by_peer = caused_by_peer;
    event->name = std::move(name);
    event->distinct_id = distinct_id();
    event->properties.anon_distinct_id = anonymous_distinct_id_.text();
    event->properties.session_id = session_id_;
    event->properties.device_id = device_id_.text();
    event->properties.facts = facts_;
    event->properties.featurefacts = feature_facts_;
    event->properties.groups = groups_;
    event->properties.snapshot = std::move(snapshot);
    event->properties.properties = std::move(properties);
    event->timestamp = timestamp_now();
    event->uuid = vz::Uuid::new_v4().to_string();
    return event;
}

StoredProperties Collator::properties_to_store() const {
    // With no check-in yet, an empty one goes into the record.
    return StoredProperties{anonymous_distinct_id_, distinct_id_, device_id_, groups_, checkin_.value_or(Checkin{})};
}

boost::asio::awaitable<void> Collator::persist_storage() {
    try {
        // The state in memory is already changed when this runs, so after a failure the collator
        // goes on with the new values and the next successful store writes them.
        co_await storage_->store(properties_to_store());
    } catch (...) {
        auto e = vz::current_error();
        kLog.debug({vz::log::field("e", e.display())}, "Storage error");
    }
}

boost::asio::awaitable<void> Collator::send(CollatedSignal signal) {
    try {
        co_await outgoing_.send(std::move(signal));
    } catch (...) {
        // Gives a failed send the type that execute looks for; under another type the failure
        // would count as one bad message and the loop would run on.
        throw vz::Error::from(SubmitterClosed()).without_location();
    }
}

boost::asio::awaitable<SystemSnapshot> Collator::take_snapshot() {
    auto snapshot = co_await snapshotter_->snapshot();
    co_return valid_texts(std::move(snapshot));
}

boost::asio::awaitable<void> Collator::send_event(std::string name, std::optional<Json> properties) {
    // The peer comes from the task's context, which execute sets through work_for for the sender
    // of the signal.
    const bool caused_by_peer = vz::log::current_peer_uid().has_value();
    auto snapshot = co_await take_snapshot();
    if (properties) properties = valid_texts(std::move(*properties));
    co_await send(msg_to_event(std::move(snapshot), valid_text(name), std::move(properties), caused_by_peer));
}

// Work for no peer, or a collator without an admission object, is not limited. The checks run in
// this order so that peers_ is used only when it is set.
bool Collator::admitted() const {
    const auto peer = vz::log::current_peer_uid();
    return !peer || !peers_ || peers_->admit(*peer);
}

boost::asio::awaitable<void> Collator::handle(RawSignal signal) {
    if (auto* s = std::get_if<raw::Event>(&signal)) {
        co_await send_event(std::move(s->name), std::move(s->properties));
    } else if (auto* s = std::get_if<raw::Fact>(&signal)) {
        // Facts live in memory only. A later fact with the same key replaces the earlier one and
        // shows in events made after it.
        facts_[valid_text(s->key)] = valid_texts(std::move(s->value));
    } else if (auto* s = std::get_if<raw::UpdateFeatureConfiguration>(&signal)) {
        // A signal without a check-in keeps the stored one, while the feature facts are replaced
        // either way.
        if (s->checkin) checkin_ = std::move(s->checkin);
        feature_facts_ = std::move(s->feature_facts);
        co_await persist_storage();
    } else if (auto* s = std::get_if<raw::GetSessionProperties>(&signal)) {
        auto snapshot = co_await take_snapshot();
        Json properties = Json::object();
        properties["person_properties"] = snapshot_to_json(snapshot);
        properties["distinct_id"] = distinct_id();
        properties["$anon_distinct_id"] = anonymous_distinct_id_.text();
        properties["groups"] = Json(groups_);
        // A requester that is gone (the configuration proxy ending while its
        // check-in waits) only loses its answer: ending the task here would
        // drop the events queued behind the request.
        (void)std::move(s->reply).send(std::move(properties));
    } else if (auto* s = std::get_if<raw::FlushNow>(&signal)) {
        co_await send(CollatedFlushNow{std::move(s->reply)});
    } else if (auto* s = std::get_if<raw::Identify>(&signal)) {
        // The exchange hands back the old id, which decides whether this is a first login. From
        // anonymous X, identifying as "a" keeps X, so the event ties the two together. Identifying
        // as "b" after that makes a new anonymous id and clears the groups, so neither carries
        // over from "a".
        auto previous = std::exchange(distinct_id_, valid_text(s->distinct_id));
        if (previous) {
            anonymous_distinct_id_ = AnonymousDistinctId::make();
            groups_.clear();
        }
        co_await persist_storage();
        // Admission limits only the event: the new identity is in place and stored even when the
        // peer may cause no more events. It is asked once for each event to be sent.
        if (admitted()) co_await send_event("$identify", valid_texts(std::move(s->properties)).as_map());
    } else if (auto* s = std::get_if<raw::SetPersonProperties>(&signal)) {
        if (admitted()) co_await send_event("$set", valid_texts(std::move(s->properties)).as_map());
    } else if (auto* s = std::get_if<raw::AddGroup>(&signal)) {
        groups_[valid_text(s->key)] = valid_text(s->id);
        co_await persist_storage();
    } else if (auto* s = std::get_if<raw::Alias>(&signal)) {
        if (admitted()) co_await send_event("$create_alias", Json{{"alias", valid_text(s->alias)}});
    } else if (std::holds_alternative<raw::Reset>(signal)) {
        // The device id, session id, facts and check-in outlive a reset.
        distinct_id_.reset();
        anonymous_distinct_id_ = AnonymousDistinctId::make();
        groups_.clear();
        co_await persist_storage();
    }
}

void Collator::log_unsent(std::size_t in_hand) {
    std::size_t unsent = in_hand;
    // The channel is closed before it is drained, so no sender can add an event behind the count.
    // Only recorded events are counted: one in hand with Event, Fact, Event waiting gives 3.
    incoming_.close();
    while (auto signal = incoming_.try_recv()) unsent += std::holds_alternative<raw::Event>(*signal) ? 1 : 0;
    // After an ordinary end nothing is left, and the report stays silent.
    if (unsent == 0) return;
    kLog.warn({vz::log::field("events", unsent)}, "Dropping telemetry events not sent before the stop");
    if (unsent_tally_) *unsent_tally_ += unsent;
}

boost::asio::awaitable<void> Collator::execute(Collator moved_in) {
    auto span = kLog.info_span("execute").enter();
    // Shared with the part that handles each message, which may end after
    // this frame when the task is dropped.
    const auto owned = std::make_shared<Collator>(std::move(moved_in));
    Collator& collator = *owned;
    // Runs when the frame goes, at the end or when the task is cancelled.
    struct UnsentReport {
        // Declared after owned, so it is destroyed first and the reference is still good when the
        // destructor runs.
        Collator& collator;
        bool event_in_hand = false;
        ~UnsentReport() { collator.log_unsent(event_in_hand ? 1 : 0); }
    } unsent{collator};
    for (;;) {
        std::optional<vz::rt::Received<RawSignal>> signal;
        {
            auto waiting = kLog.trace_span("waiting for RawSignal messages").enter();
            signal = co_await collator.incoming_.recv_with_peer();
        }
        if (!signal) break;
        // What one message holds never ends the task; only a gone submitter does.
        unsent.event_in_hand = std::holds_alternative<raw::Event>(signal->value);
        // A message is handled for whom its sender worked: the events it
        // makes are that user's, and so is what the handling logs.
        try {
            co_await vz::rt::work_for(signal->peer, owned, collator.handle(std::move(signal->value)));
        } catch (...) {
            // The task's end (it was aborted) ends the loop too.
            if (vz::rt::is_cancellation(std::current_exception())) throw;
            auto e = vz::current_error();
            if (e.find<SubmitterClosed>()) throw;
            // The scope that work_for gave the handling does not cover this handler, so the sender
            // is set again for the log line.
            const vz::log::PeerScope sender(signal->peer);
            kLog.error({vz::log::field("e", e.display())}, "Failure handling a message, dropping it");
        }
        unsent.event_in_hand = false;
    }
    auto final_flush = kLog.trace_span("final FlushNow").enter();
    // Reached only once the input is closed and drained, so it follows every event sent before it.
    // Nobody waits for an answer.
    co_await collator.send(CollatedFlushNow{std::nullopt, true});
}

}  // namespace orlimar_ivs
