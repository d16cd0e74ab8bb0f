#pragma once
// The collator task: owner of the identity state, the facts and the feature
// facts; turns recorder signals into complete events for the submitter.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/system_snapshot.hpp"
#include "signals.hpp"
#include "unsent_tally.hpp"
#include "vs_correlation.hpp"

namespace orlimar_ivs {

// The builder's explicit identifiers; each wins over every other source.
struct ExplicitIds {
    std::optional<std::string> anonymous_distinct_id;
    std::optional<std::string> distinct_id;
    std::optional<std::string> device_id;
};

class Collator {
public:
    // Loads the identity record, settles the identifiers and writes the
    // record back when it differs from the loaded one.
    static boost::asio::awaitable<Collator> create(std::unique_ptr<SystemSnapshotter> snapshotter,
                                                   std::unique_ptr<Storage> storage,
                                                   vz::rt::Receiver<RawSignal> incoming,
                                                   vz::rt::Sender<CollatedSignal> outgoing, Json facts,
                                                   Groups groups, Correlation correlation,
                                                   ExplicitIds ids,
                                                   std::shared_ptr<PeerAdmission> peers = nullptr);

    // The task body: handles each signal for whom its sender worked (the
    // events a local user's signals make are that user's, the identity
    // changes' within the user's rate in `peers`) until the input closes,
    // then asks the
    // submitter for a final flush. Cancelled before, it logs the count of
    // events it had not handled at WARN. Every text of a caller or of a snapshot
    // enters a record as UTF-8 (invalid bytes become U+FFFD). Throws
    // vz::Error (SubmitterClosed) when the submitter is gone.
    static boost::asio::awaitable<void> execute(Collator collator);

    // The events lost with the task are added to `tally` too.
    void tally_unsent_in(UnsentTally tally) { unsent_tally_ = std::move(tally); }

    std::string distinct_id() const;
    const std::optional<Checkin>& checkin() const noexcept { return checkin_; }
    std::unique_ptr<Event> msg_to_event(SystemSnapshot snapshot, std::string name,
                                        std::optional<Json> properties, bool caused_by_peer = false) const;
    StoredProperties properties_to_store() const;

    Collator(Collator&&) noexcept = default;

private:
    Collator(std::unique_ptr<SystemSnapshotter> snapshotter, std::unique_ptr<Storage> storage,
             vz::rt::Receiver<RawSignal> incoming, vz::rt::Sender<CollatedSignal> outgoing,
             std::shared_ptr<PeerAdmission> peers);

    boost::asio::awaitable<void> persist_storage();
    boost::asio::awaitable<void> handle(RawSignal signal);
    // A snapshot whose texts are all UTF-8.
    boost::asio::awaitable<SystemSnapshot> take_snapshot();
    // An event of the running task's: a local user's when it works for one.
    boost::asio::awaitable<void> send_event(std::string name, std::optional<Json> properties);
    // Whether the running task may cause one more event of an identity
    // change; a recorded event was admitted by its recorder.
    bool admitted() const;
    boost::asio::awaitable<void> send(CollatedSignal signal);
    // Logs how many events are lost with the task (cancelled by the stop's
    // grace): `in_hand` and those still waiting in the channel, which it closes.
    void log_unsent(std::size_t in_hand);

    std::unique_ptr<SystemSnapshotter> snapshotter_;
    std::unique_ptr<Storage> storage_;
    vz::rt::Receiver<RawSignal> incoming_;
    vz::rt::Sender<CollatedSignal> outgoing_;
    std::shared_ptr<PeerAdmission> peers_;
    std::string session_id_;
    AnonymousDistinctId anonymous_distinct_id_{""};
    DeviceId device_id_{""};
    std::optional<DistinctId> distinct_id_;
    std::optional<Checkin> checkin_;
    Groups groups_;
    Json facts_ = Json::object();
    FeatureFacts feature_facts_ = Json::object();
    UnsentTally unsent_tally_;
};

}  // namespace orlimar_ivs
