#pragma once
// A telemetry client for tests that writes its batches to a file, so a test
// can read back which events were recorded.

#include "orlimar_ivs/builder.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/system_snapshot.hpp"
#include "orlimar_ivs/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

class FileTelemetry {
public:
    explicit FileTelemetry(std::filesystem::path log) : log_(std::move(log)) {}

    boost::asio::awaitable<orlimar_ivs::Recorder> start() {
        auto transport = orlimar_ivs::Transports(orlimar_ivs::FileTransport::open(log_.string(), std::nullopt));
        client_.emplace(co_await orlimar_ivs::Builder().build_with(
            std::move(transport), std::make_unique<orlimar_ivs::PortableSnapshotter>(),
            std::make_unique<MemoryStorage>()));
        co_return client_->recorder;
    }

    // Ends the client (every other recorder copy must be gone) and returns the
    // whole log written.
    boost::asio::awaitable<std::string> finish() {
        auto worker = std::move(client_->worker);
        client_.reset();
        co_await std::move(worker).wait();
        std::ifstream in(log_);
        std::ostringstream text;
        text << in.rdbuf();
        co_return text.str();
    }

private:
    std::filesystem::path log_;
    std::optional<orlimar_ivs::Client> client_;
};

}  // namespace vz::test
