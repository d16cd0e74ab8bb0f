#pragma once
// Test support: a real telemetry client whose feature flags come from a
// check-in file and whose events go to a JSON Lines file, both in a directory
// of the test's own (made on construction, removed on destruction).

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/builder.hpp"
#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/system_snapshot.hpp"
#include "orlimar_ivs/transport.hpp"

namespace orlimar_ivs::testing {

class MemoryStorage final : public Storage {
public:
    boost::asio::awaitable<std::optional<StoredProperties>> load() override { co_return kept_; }
    boost::asio::awaitable<void> store(StoredProperties properties) override {
        kept_ = std::move(properties);
        co_return;
    }

private:
    std::optional<StoredProperties> kept_;
};

// Flags as {"name": payload-json-or-null, ...}: each flag's variant is true.
inline std::string checkin_with_flags(const Json& flags) {
    Json options = Json::object();
    for (auto it = flags.begin(); it != flags.end(); ++it) {
        Json feature = Json::object();
        feature["variant"] = true;
        if (!it.value().is_null()) feature["payload"] = it.value().dump();
        options[it.key()] = std::move(feature);
    }
    Json checkin = Json::object();
    checkin["options"] = std::move(options);
    return checkin.dump();
}

class FileClient {
public:
    explicit FileClient(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    ~FileClient() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FileClient(const FileClient&) = delete;
    FileClient& operator=(const FileClient&) = delete;

    // Starts a client with `flags`; its first check-in has been read when the
    // recorder is returned.
    boost::asio::awaitable<Recorder> start(Json flags = Json::object()) {
        std::ofstream(checkin_file()) << checkin_with_flags(flags);
        client_.emplace(co_await Builder().build_with(
            Transports(FileTransport::open(log_file().string(), checkin_file().string())),
            std::make_unique<PortableSnapshotter>(), std::make_unique<MemoryStorage>()));
        co_await client_->recorder.trigger_configuration_refresh();
        co_return client_->recorder;
    }
    // Ends the client (every other recorder copy must be gone) and waits until
    // it has written everything.
    boost::asio::awaitable<void> finish() {
        auto worker = std::move(client_->worker);
        client_.reset();
        co_await std::move(worker).wait();
    }
    // start(flags), body with the recorder, finish().
    boost::asio::awaitable<void> run(Json flags, std::function<boost::asio::awaitable<void>(Recorder)> body) {
        auto recorder = co_await start(std::move(flags));
        co_await body(std::move(recorder));
        co_await finish();
    }

    // The whole log written.
    std::string log_text() const {
        std::ifstream in(log_file());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every event sent, in order.
    std::vector<Json> events() const {
        std::vector<Json> out;
        std::ifstream in(log_file());
        for (std::string line; std::getline(in, line);) {
            Json batch = Json::parse(line);
            for (auto& event : batch["batch"]) out.push_back(event);
        }
        return out;
    }
    // The events named `name`.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (auto& event : events())
            if (event["name"] == name) out.push_back(event);
        return out;
    }

private:
    std::filesystem::path log_file() const { return dir_ / "events.jsonl"; }
    std::filesystem::path checkin_file() const { return dir_ / "checkin.json"; }
    std::filesystem::path dir_;
    std::optional<Client> client_;
};

}  // namespace orlimar_ivs::testing
