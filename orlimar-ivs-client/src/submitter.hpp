#pragma once
// The batch submitter task: buffers assembled events and sends all of them as
// one batch every 30 seconds, on request and once more at the end.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/transport.hpp"
#include "platform/os/memory.hpp"
#include "signals.hpp"
#include "unsent_tally.hpp"

namespace orlimar_ivs {

inline constexpr std::chrono::seconds flush_interval{30};

// What the buffer holds at most while the transport keeps failing: a count of
// events and the bytes of their written text, which is what a buffered event
// holds. When a new event would pass either, the oldest event caused by a peer
// (a local user other than root) goes first, and only when there is none, the
// oldest of the others.
struct BufferLimits {
    std::size_t events = 10000;
    std::size_t bytes = 16 * 1024 * 1024;
};

// Once this much of delivered events' text has been freed (an outage's
// backlog sent at last), the free memory goes back to the system.
inline constexpr std::size_t delivered_bytes_to_give_back = 1024 * 1024;

class Submitter {
public:
    // `peers` (may be null) holds the drop counts of the recorders, logged
    // with the submitter's own; `memory` hears of the text delivered events free.
    Submitter(std::shared_ptr<Transport> transport, vz::rt::Receiver<CollatedSignal> incoming,
              std::shared_ptr<PeerAdmission> peers = nullptr, BufferLimits limits = {},
              std::shared_ptr<vz::platform::MemoryReturn> memory =
                  std::make_shared<vz::platform::MemoryReturn>(delivered_bytes_to_give_back))
        : transport_(std::move(transport)),
          incoming_(std::move(incoming)),
          peers_(std::move(peers)),
          limits_(limits),
          memory_(std::move(memory)) {}

    // Whatever ends it (the last flush, or the stop's grace running out in
    // the middle of a submission), the events still held then are logged as
    // a count at WARN: they are lost.
    static boost::asio::awaitable<void> execute(Submitter submitter,
                                                std::chrono::steady_clock::duration interval = flush_interval);
    // Logs the events dropped since the last flush (one line at WARN with
    // the counts, none when nothing was dropped), then submits the buffered events as one batch; they are
    // dropped once the transport took them and kept when it failed.
    boost::asio::awaitable<Delivery> try_flush();
    // Keeps the event, as its written text, within the limits. An event that
    // cannot be written is dropped alone, with a log line, instead of failing
    // every batch it would be part of.
    void buffer(std::unique_ptr<Event> event);

    // The events lost with the task are added to `tally` too.
    void tally_unsent_in(UnsentTally tally) { unsent_tally_ = std::move(tally); }

    const EventBuffer& events() const noexcept { return events_; }
    std::size_t buffered_bytes() const noexcept { return bytes_; }

    Submitter(Submitter&&) noexcept = default;

private:
    // Drops one buffered event to make room, a peer's first.
    void drop_one();
    void log_dropped();
    // Logs how many events are lost with the task: those buffered and those
    // still waiting in the channel.
    void log_unsent();

    EventBuffer events_;
    std::size_t bytes_ = 0;  // the sum of their texts' sizes
    // The events before this index are all the daemon's own (or root's): the
    // search for a peer's event to drop goes on from here.
    std::size_t own_prefix_ = 0;
    std::size_t dropped_ = 0;  // for room since the last flush
    std::shared_ptr<Transport> transport_;
    vz::rt::Receiver<CollatedSignal> incoming_;
    std::shared_ptr<PeerAdmission> peers_;
    BufferLimits limits_;
    std::shared_ptr<vz::platform::MemoryReturn> memory_;
    UnsentTally unsent_tally_;
};

}  // namespace orlimar_ivs
