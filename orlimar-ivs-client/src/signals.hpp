#pragma once
// The messages between the recorders and the client's three tasks.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "peer_admission.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace orlimar_ivs {

inline constexpr std::size_t signal_channel_capacity = 1000;

// Recorders and the configuration proxy to the collator.
namespace raw {
struct Fact {
    std::string key;
    Json value;
};
struct UpdateFeatureConfiguration {
    std::optional<Checkin> checkin;
    FeatureFacts feature_facts;
};
struct Event {
    std::string name;
    std::optional<Json> properties;
};
struct GetSessionProperties {
    vz::rt::OneshotSender<Json> reply;
};
struct FlushNow {
    std::optional<vz::rt::OneshotSender<Delivery>> reply;  // for a caller that waits for the outcome
};
struct Identify {
    std::string distinct_id;
    IdentifyProperties properties;
};
struct SetPersonProperties {
    IdentifyProperties properties;
};
struct AddGroup {
    std::string key;
    std::string id;
};
struct Alias {
    std::string alias;
};
struct Reset {};
}  // namespace raw

using RawSignal = std::variant<raw::Fact, raw::UpdateFeatureConfiguration, raw::Event, raw::GetSessionProperties,
                               raw::FlushNow, raw::Identify, raw::SetPersonProperties, raw::AddGroup, raw::Alias,
                               raw::Reset>;

// The collator to the submitter.
struct CollatedFlushNow {
    std::optional<vz::rt::OneshotSender<Delivery>> reply;
    // The collator's last message: its channel closes right behind it.
    bool last = false;
};
using CollatedSignal = std::variant<std::unique_ptr<Event>, CollatedFlushNow>;

// The change notice of the configuration proxy.
struct FeatureChange {};
using FeatureChangeSender = vz::rt::BroadcastSender<FeatureChange>;

enum class CheckinStatus { CheckedIn, NotYet };

// The answer to a check-in request: the stored check-in and its feature facts.
struct CheckinReply {
    std::optional<Checkin> checkin;
    FeatureFacts feature_facts = Json::object();
};

// Recorders to the configuration proxy.
namespace proxy {
struct QueryIfCheckedIn {
    vz::rt::OneshotSender<CheckinStatus> reply;
};
struct GetFeature {
    std::string name;
    vz::rt::OneshotSender<std::shared_ptr<const JsonFeature>> reply;  // null: no such flag
};
struct CheckInNow {
    Json session_properties;
    vz::rt::OneshotSender<CheckinReply> reply;
};
struct Subscribe {
    vz::rt::OneshotSender<vz::rt::BroadcastReceiver<FeatureChange>> reply;
};
}  // namespace proxy

using ConfigurationProxySignal =
    std::variant<proxy::QueryIfCheckedIn, proxy::GetFeature, proxy::CheckInNow, proxy::Subscribe>;

namespace detail {
struct RecorderLinks {
    vz::rt::Sender<RawSignal> collator;
    vz::rt::Sender<ConfigurationProxySignal> proxy;
    std::shared_ptr<PeerAdmission> peers;
    // Never sent: it goes with the last recorder, which tells the worker that
    // the client is ending.
    vz::rt::OneshotSender<std::monostate> in_use;
};
struct FeatureChangeLink {
    vz::rt::BroadcastReceiver<FeatureChange> receiver;
};
}  // namespace detail

}  // namespace orlimar_ivs
