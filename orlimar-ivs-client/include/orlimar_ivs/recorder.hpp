#pragma once
// The handle through which the program records events, changes the telemetry
// identity and reads feature flags. Every operation hands a message to one of
// the client's tasks; none of them ever fails towards its caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/read.hpp"
#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/json.hpp"

namespace orlimar_ivs {

namespace detail {
struct RecorderLinks;
struct FeatureChangeLink;

// Reads a flag's payload as T with the program's JSON reader (vz::json::Read<T>);
// none when it does not read (the reason is discarded).
template <class T>
std::optional<T> decode_payload(const Json& payload) {
    try {
        return vz::json::from_json<T>(payload);
    } catch (...) {
        return std::nullopt;
    }
}
}  // namespace detail

// The failure of a request-and-reply exchange with the collator.
enum class FullDuplexError { SendFailed, ReplyFailed };
std::string display(FullDuplexError error);

// What a confirmed flush found out about the events queued before it.
struct Delivery {
    enum class Outcome {
        Sent,         // the transport accepted them (or nothing was waiting)
        NoTransport,  // telemetry is off or has no transport: they went nowhere
        Failed,       // the transport refused them; they stay buffered for a later try
    };
    Outcome outcome = Outcome::Sent;
    std::string failure;  // the transport's error text (Failed only)
};

// What a feature-change subscriber receives.
enum class FeatureNotice {
    Changed,  // the stored check-in changed
    Lagged,   // notices were lost because the subscriber fell behind: something changed
    Closed,   // the client has ended; no more notices come
};

class FeatureChangeReceiver {
public:
    explicit FeatureChangeReceiver(std::unique_ptr<detail::FeatureChangeLink> link);
    FeatureChangeReceiver(FeatureChangeReceiver&&) noexcept;
    FeatureChangeReceiver& operator=(FeatureChangeReceiver&&) noexcept;
    ~FeatureChangeReceiver();

    boost::asio::awaitable<FeatureNotice> recv();

private:
    std::unique_ptr<detail::FeatureChangeLink> link_;
};

class Recorder {
public:
    explicit Recorder(std::shared_ptr<const detail::RecorderLinks> links, bool refresh_enabled = true);

    // Queues the event for the collator, waiting while its channel is full.
    boost::asio::awaitable<void> record(std::string name, std::optional<Json> properties = std::nullopt) const;

    boost::asio::awaitable<void> identify_with_properties(std::string distinct_id,
                                                          IdentifyProperties properties) const;
    boost::asio::awaitable<void> set_person_properties(IdentifyProperties properties) const;
    boost::asio::awaitable<void> add_group(std::string key, std::string id) const;
    boost::asio::awaitable<void> alias(std::string alias) const;
    boost::asio::awaitable<void> reset() const;
    boost::asio::awaitable<void> flush_now() const;
    // Sends every event queued so far at once and waits for the outcome. A
    // client that has already ended answers Failed.
    boost::asio::awaitable<Delivery> deliver_now() const;

    // The session-property object; throws nothing: a failure is returned.
    boost::asio::awaitable<std::pair<std::optional<Json>, std::optional<FullDuplexError>>>
    get_session_properties() const;
    boost::asio::awaitable<void> trigger_configuration_refresh() const;

    // Runs `body` with a copy whose identity operations skip their refreshes,
    // then refreshes once and returns the body's result.
    template <class F>
    auto in_configuration_txn(F body) const -> std::invoke_result_t<F, const Recorder&> {
        Recorder txn(links_, false);
        auto result = co_await body(std::as_const(txn));
        txn.refresh_enabled_ = true;
        co_await txn.trigger_configuration_refresh();
        co_return result;
    }

    boost::asio::awaitable<std::optional<FeatureChangeReceiver>> subscribe_to_feature_changes() const;

    // The flag with its JSON payload; records "$feature_flag_called" when found.
    boost::asio::awaitable<std::optional<JsonFeature>> get_feature_json(std::string key) const;

    template <class T>
    boost::asio::awaitable<std::optional<Feature<T>>> get_feature(std::string key) const {
        auto found = co_await get_feature_json(key);
        if (!found) co_return std::nullopt;
        Feature<T> feature{std::move(found->variant), std::nullopt};
        if (found->payload) {
            feature.payload = detail::decode_payload<T>(*found->payload);
            if (!feature.payload) co_return std::nullopt;
        }
        co_return feature;
    }

    template <class T>
    boost::asio::awaitable<std::optional<T>> get_feature_payload(std::string key) const {
        auto feature = co_await get_feature<T>(key);
        if (!feature) co_return std::nullopt;
        co_return std::move(feature->payload);
    }

    // "Recorder"
    friend std::string debug_text(const Recorder&) { return "Recorder"; }

private:
    std::shared_ptr<const detail::RecorderLinks> links_;
    bool refresh_enabled_;
};

}  // namespace orlimar_ivs
