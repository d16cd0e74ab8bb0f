/*
 * Collects telemetry settings in a chained builder and turns them into a running client made of a
 * recorder and a worker handle. Choosing a transport steps down from the configured one to the
 * default service and then to none, so a transport that cannot be built does not stop the client
 * from starting. Start-up wires channels between the recorder, the configuration proxy, the
 * collator and the submitter, then spawns the last three as tasks. The builder does not consult
 * the two environment functions; the caller passes their results to it.
 */
#include "orlimar_ivs/builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "collator.hpp"
#include "configuration_proxy.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"
#include "signals.hpp"
#include "submitter.hpp"
#include "vs_correlation.hpp"
#include "worker_tasks.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::builder"};
const vz::log::Target kWorkerLog{"orlimar_ivs_client::worker"};

constexpr std::string_view disabled_note =
    "[NOTE] Telemetry is disabled, which makes it harder to build great software. "
    "We don't collect much, so please turn it back on: https://veltrane.systems/telemetry\n";

// Relies on the JSON writer's default strict mode, in which dump() throws on a string that is not
// valid UTF-8; the text it produces is discarded.
bool valid_utf8(std::string_view text) {
    try {
        (void)Json(std::string(text)).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// Either the transport is set and the failure text is empty, or the transport is none and the text
// says why.
struct Attempt {
    std::optional<Transports> transport;
    std::string failure;
};

// Turns a thrown error into a returned value. C++ forbids co_await inside a catch handler, so the
// caller can only await its fallback once the failure has left the handler.
boost::asio::awaitable<Attempt> attempt(std::optional<std::string> root_certificate,
                                        std::optional<std::string> endpoint, std::optional<std::string> proxy,
                                        std::chrono::milliseconds limit) {
    Attempt result;
    try {
        result.transport = co_await Transports::try_new(std::move(root_certificate), std::move(endpoint),
                                                        std::move(proxy), limit);
    } catch (...) {
        result.failure = vz::current_error().display();
    }
    co_return result;
}

}  // namespace

bool is_telemetry_enabled() {
    const char* value = std::getenv("ORLIMAR_IVS_TELEMETRY");
    if (value && std::string_view(value) == "disabled") {
        std::fwrite(disabled_note.data(), 1, disabled_note.size(), stderr);
        return false;
    }
    return true;
}

std::optional<std::string> get_ambient_transport_endpoint() {
    const char* value = std::getenv("ORLIMAR_IVS_TRANSPORT");
    // A variable that is set but empty passes this test and comes back as an empty string, not as
    // none.
    if (!value || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The setters work only on an rvalue and return the builder by move, so calls chain and a named
// builder must be reassigned from the result. Giving the same key twice keeps the later value.
Builder Builder::fact(std::string key, std::string value) && {
    if (!facts_) facts_ = Json::object();
    (*facts_)[std::move(key)] = std::move(value);
    return std::move(*this);
}
Builder Builder::endpoint(std::optional<std::string> endpoint) && {
    endpoint_ = std::move(endpoint);
    return std::move(*this);
}
Builder Builder::telemetry_enabled(bool enabled) && {
    telemetry_enabled_ = enabled;
    return std::move(*this);
}
Builder Builder::groups(std::map<std::string, std::string> groups) && {
    groups_ = std::move(groups);
    return std::move(*this);
}
Builder Builder::anonymous_distinct_id(std::optional<std::string> id) && {
    anonymous_distinct_id_ = std::move(id);
    return std::move(*this);
}
Builder Builder::distinct_id(std::optional<std::string> id) && {
    distinct_id_ = std::move(id);
    return std::move(*this);
}
Builder Builder::device_id(std::optional<std::string> id) && {
    device_id_ = std::move(id);
    return std::move(*this);
}
Builder Builder::root_certificate(std::optional<std::string> pem) && {
    root_certificate_ = std::move(pem);
    return std::move(*this);
}
Builder Builder::proxy(std::optional<std::string> url) && {
    proxy_ = std::move(url);
    return std::move(*this);
}
Builder Builder::timeout(std::optional<std::chrono::milliseconds> timeout) && {
    timeout_ = timeout;
    return std::move(*this);
}

boost::asio::awaitable<Client> Builder::build_or_default_with(std::unique_ptr<SystemSnapshotter> snapshotter,
                                                              std::unique_ptr<Storage> storage) && {
    auto span = kLog.info_span("build_or_default_with").enter();
    // Stays the transport that sends nothing when telemetry is off or both attempts fail; the
    // tasks are started all the same.
    Transports transport;
    if (telemetry_enabled_) {
        auto limit = timeout_.value_or(default_request_timeout);
        auto configured = co_await attempt(root_certificate_, endpoint_, proxy_, limit);
        if (configured.transport) {
            transport = std::move(*configured.transport);
        } else {
            kLog.warn({vz::log::field("e", configured.failure)},
                      "Failed to construct the transport as configured, falling back to the default");
            // Drops the certificate and proxy as well as the endpoint, since any of them may have
            // caused the first failure. Only the time limit carries over, 3000 ms if none was set.
            auto fallback = co_await attempt(std::nullopt, std::nullopt, std::nullopt, limit);
            if (fallback.transport) {
                transport = std::move(*fallback.transport);
            } else {
                kLog.warn({vz::log::field("e", fallback.failure)},
                          "Failed to construct the default transport, falling back to none");
            }
        }
    }
    auto with = kLog.info_span("build_with").enter();
    co_return co_await std::move(*this).build_with(std::move(transport), std::move(snapshotter),
                                                   std::move(storage));
}

// The coroutine reads the builder's members through this after it first suspends, so the builder
// must stay alive until the await completes.
boost::asio::awaitable<Client> Builder::build_with(Transports transport,
                                                   std::unique_ptr<SystemSnapshotter> snapshotter,
                                                   std::unique_ptr<Storage> storage) && {
    auto [proxy_sender, proxy_receiver] = vz::rt::channel<ConfigurationProxySignal>(signal_channel_capacity);
    auto [raw_sender, raw_receiver] = vz::rt::channel<RawSignal>(signal_channel_capacity);
    auto [collated_sender, collated_receiver] = vz::rt::channel<CollatedSignal>(signal_channel_capacity);

    // Carries no value. The sending half lives in the links that all copies of the recorder share,
    // so it goes away with the last copy, which is what the worker waits for.
    auto [in_use, recorders_gone] = vz::rt::oneshot<std::monostate>();

    auto shared_transport = std::make_shared<Transports>(std::move(transport));
    auto peers = std::make_shared<PeerAdmission>();
    Recorder recorder(std::make_shared<const detail::RecorderLinks>(
        detail::RecorderLinks{raw_sender, proxy_sender, peers, std::move(in_use)}));
    ConfigurationProxy proxy(shared_transport, std::move(proxy_receiver), raw_sender);

    Json facts = facts_.value_or(Json::object());
    Groups groups = groups_.value_or(Groups{});
    Correlation correlation = Correlation::import();
    // Correlation values are applied last and win: a fact "a" set to "1" becomes "2" if the
    // correlation also brings "a" as "2". Groups follow the same rule.
    for (auto it = correlation.additional_properties.begin(); it != correlation.additional_properties.end(); ++it) {
        facts[it.key()] = it.value();
    }
    for (auto& [type, id] : correlation.groups_as_hashmap()) groups[type] = id;

    auto collator = co_await Collator::create(
        std::move(snapshotter), std::move(storage), std::move(raw_receiver), std::move(collated_sender),
        std::move(facts), std::move(groups), correlation,
        ExplicitIds{anonymous_distinct_id_, distinct_id_, device_id_}, peers);
    Submitter submitter(shared_transport, std::move(collated_receiver), std::move(peers));
    // Has to run before the collator is moved into its task below, because the proxy's starting
    // check-in is read from it.
    proxy.bootstrap_checkin(collator.checkin());
    // One count shared by the collator, the submitter and the worker handle. It is atomic and is
    // handed over before the tasks are spawned.
    auto unsent = std::make_shared<std::atomic<std::size_t>>(0);
    collator.tally_unsent_in(unsent);
    submitter.tally_unsent_in(unsent);
    // The proxy and the recorder hold the remaining senders.
    { auto dropped = std::move(raw_sender); }
    { auto dropped = std::move(proxy_sender); }

    // The tasks outlive the program's command: they end once every recorder
    // is gone, after the last submission (Worker::wait bounds how long).
    auto spawned = kWorkerLog.debug_span("spawned worker").enter();
    constexpr auto kept = vz::rt::OnShutdown::finish;
    auto collator_task = vz::rt::spawn("orlimar-ivs-collator", Collator::execute(std::move(collator)), kept);
    auto proxy_task =
        vz::rt::spawn("orlimar-ivs-configuration-proxy", ConfigurationProxy::execute(std::move(proxy)), kept);
    auto submitter_task = vz::rt::spawn("orlimar-ivs-submitter", Submitter::execute(std::move(submitter)), kept);
    // The values follow the member order of the struct, which differs from the order in which the
    // worker awaits the tasks.
    auto tasks = std::make_unique<detail::WorkerTasks>(
        detail::WorkerTasks{std::move(collator_task), std::move(submitter_task), std::move(proxy_task),
                            std::move(recorders_gone), std::move(unsent)});
    co_return Client{std::move(recorder), Worker(std::move(tasks))};
}

}  // namespace orlimar_ivs
