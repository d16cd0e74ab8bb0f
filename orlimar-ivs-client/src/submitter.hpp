#pragma once
// The batch submitter task: buffers assembled events and sends all of them as
// one batch every 30 seconds, on request and once more at the end.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/transport.hpp"
#include "signals.hpp"

namespace orlimar_ivs {

inline constexpr std::chrono::seconds flush_interval{30};
// While the transport keeps failing, only the newest events are kept.
inline constexpr std::size_t max_buffered_events = 10000;

class Submitter {
public:
    Submitter(std::shared_ptr<Transport> transport, vz::rt::Receiver<CollatedSignal> incoming,
              std::size_t capacity = max_buffered_events)
        : transport_(std::move(transport)), incoming_(std::move(incoming)), capacity_(capacity) {}

    static boost::asio::awaitable<void> execute(Submitter submitter,
                                                std::chrono::steady_clock::duration interval = flush_interval);
    // Submits the buffered events as one batch; they are dropped once the
    // transport took them and kept when it failed. An event that cannot be
    // written is dropped alone first, with a log line, instead of failing
    // every batch it would be part of.
    boost::asio::awaitable<Delivery> try_flush();
    void buffer(std::unique_ptr<Event> event);

    const EventBuffer& events() const noexcept { return events_; }

    Submitter(Submitter&&) noexcept = default;

private:
    void drop_unwritable_events();

    EventBuffer events_;
    std::shared_ptr<Transport> transport_;
    vz::rt::Receiver<CollatedSignal> incoming_;
    std::size_t capacity_;
};

}  // namespace orlimar_ivs
