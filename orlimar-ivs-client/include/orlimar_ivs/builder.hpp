#pragma once
// Construction of the telemetry client: the builder, the environment switches
// and the start of the three tasks.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/system_snapshot.hpp"
#include "orlimar_ivs/transport.hpp"
#include "orlimar_ivs/worker.hpp"

namespace orlimar_ivs {

inline constexpr std::chrono::milliseconds default_request_timeout{3000};

// False, after a note on standard error, when ORLIMAR_IVS_TELEMETRY is exactly "disabled".
bool is_telemetry_enabled();
// The value of ORLIMAR_IVS_TRANSPORT when it is set and valid UTF-8.
std::optional<std::string> get_ambient_transport_endpoint();

struct Client {
    Recorder recorder;
    Worker worker;
};

class Builder {
public:
    Builder() = default;

    Builder fact(std::string key, std::string value) &&;
    Builder endpoint(std::optional<std::string> endpoint) &&;
    Builder telemetry_enabled(bool enabled) &&;
    Builder groups(std::map<std::string, std::string> groups) &&;
    Builder anonymous_distinct_id(std::optional<std::string> id) &&;
    Builder distinct_id(std::optional<std::string> id) &&;
    Builder device_id(std::optional<std::string> id) &&;
    Builder root_certificate(std::optional<std::string> pem) &&;
    Builder proxy(std::optional<std::string> url) &&;
    Builder timeout(std::optional<std::chrono::milliseconds> timeout) &&;

    // Chooses the transport (falling back to the default and then to none)
    // and starts the client. Never fails.
    boost::asio::awaitable<Client> build_or_default_with(std::unique_ptr<SystemSnapshotter> snapshotter,
                                                         std::unique_ptr<Storage> storage) &&;
    // Starts the client with a ready transport.
    boost::asio::awaitable<Client> build_with(Transports transport, std::unique_ptr<SystemSnapshotter> snapshotter,
                                              std::unique_ptr<Storage> storage) &&;

    const std::optional<Json>& facts() const noexcept { return facts_; }
    const std::optional<std::string>& endpoint() const noexcept { return endpoint_; }
    bool telemetry_enabled() const noexcept { return telemetry_enabled_; }

private:
    std::optional<Json> facts_;
    std::optional<std::map<std::string, std::string>> groups_;
    std::optional<std::string> anonymous_distinct_id_;
    std::optional<std::string> distinct_id_;
    std::optional<std::string> device_id_;
    std::optional<std::string> endpoint_;
    std::optional<std::string> root_certificate_;
    std::optional<std::string> proxy_;
    std::optional<std::chrono::milliseconds> timeout_;
    bool telemetry_enabled_ = true;
};

}  // namespace orlimar_ivs
