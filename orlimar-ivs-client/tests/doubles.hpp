#pragma once
// Stand-ins for the client's transport and storage that the tests share.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/transport.hpp"

namespace orlimar_ivs::test {

// A service that is away: no check-in, and no batch while `up` is false.
class FailingTransport final : public Transport {
public:
    boost::asio::awaitable<Checkin> checkin(Json) override { throw vz::Error("down"); }
    boost::asio::awaitable<void> submit(const Batch&) override {
        if (!up) throw vz::Error("down");
        co_return;
    }
    bool up = false;
};

class NoStorage final : public Storage {
public:
    boost::asio::awaitable<std::optional<StoredProperties>> load() override { co_return std::nullopt; }
    boost::asio::awaitable<void> store(StoredProperties) override { co_return; }
};

inline std::unique_ptr<Event> event_named(std::string name) {
    auto event = std::make_unique<Event>();
    event->name = std::move(name);
    return event;
}

}  // namespace orlimar_ivs::test
