#pragma once
// Test support: a real telemetry client whose feature flags come from a
// check-in file and whose events go to a JSON Lines file.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orlimar_ivs/builder.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/system_snapshot.hpp"
#include "orlimar_ivs/transport.hpp"

namespace vz::test {

class MemoryStorage final : public orlimar_ivs::Storage {
public:
    boost::asio::awaitable<std::optional<orlimar_ivs::StoredProperties>> load() override { co_return kept_; }
    boost::asio::awaitable<void> store(orlimar_ivs::StoredProperties properties) override {
        kept_ = std::move(properties);
        co_return;
    }

private:
    std::optional<orlimar_ivs::StoredProperties> kept_;
};

// Flags as {"name": payload-json-or-null, ...}: each flag's variant is true.
inline std::string checkin_with_flags(const nlohmann::json& flags) {
    nlohmann::json options = nlohmann::json::object();
    for (auto it = flags.begin(); it != flags.end(); ++it) {
        nlohmann::json feature{{"variant", true}};
        if (!it.value().is_null()) feature["payload"] = it.value().dump();
        options[it.key()] = std::move(feature);
    }
    return nlohmann::json{{"options", options}}.dump();
}

class TelemetryHarness {
public:
    explicit TelemetryHarness(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    ~TelemetryHarness() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TelemetryHarness(const TelemetryHarness&) = delete;
    TelemetryHarness& operator=(const TelemetryHarness&) = delete;

    // Starts a client with `flags`, runs `body` with its recorder, drops the
    // recorder and waits until the client has written everything.
    boost::asio::awaitable<void> run(nlohmann::json flags,
                                     std::function<boost::asio::awaitable<void>(orlimar_ivs::Recorder)> body) {
        std::ofstream(checkin_file()) << checkin_with_flags(flags);
        auto transport = orlimar_ivs::Transports(
            orlimar_ivs::FileTransport::open(log_file().string(), checkin_file().string()));
        auto client = co_await orlimar_ivs::Builder{}.build_with(
            std::move(transport), std::make_unique<orlimar_ivs::PortableSnapshotter>(),
            std::make_unique<MemoryStorage>());
        // The first check-in has been read once a refresh has been answered.
        co_await client.recorder.trigger_configuration_refresh();
        co_await body(std::move(client.recorder));
        co_await std::move(client.worker).wait();
    }

    // Every event sent, in order.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_file());
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json batch = nlohmann::json::parse(line);
            for (auto& event : batch["batch"]) out.push_back(event);
        }
        return out;
    }
    // The events named `name`.
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (auto& event : events())
            if (event["name"] == name) out.push_back(event);
        return out;
    }

private:
    std::filesystem::path log_file() const { return dir_ / "events.jsonl"; }
    std::filesystem::path checkin_file() const { return dir_ / "checkin.json"; }
    std::filesystem::path dir_;
};

}  // namespace vz::test
