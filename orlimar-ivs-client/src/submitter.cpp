/*
 * Runs the task that takes collated signals from a channel, holds the events as written text in a
 * bounded buffer and hands them to the transport as one batch. The loop in execute calls buffer
 * for an event and try_flush for a tick, a request or the closing of the channel. It awaits each
 * flush before it takes the next signal, so the buffer does not change during a submission. The
 * event list, its byte sum and the prefix of own events describe one buffer and have to be kept in
 * step.
 */
#include "submitter.hpp"

#include <utility>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "util/time.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::submitter"};


}  // namespace

void Submitter::buffer(std::unique_ptr<Event> event) {
    WrittenEvent written;
    try {
        written = written_event(*event);
    } catch (...) {
        kLog.warn({vz::log::field("e", vz::current_error().display())}, "Dropping an event that cannot be written");
        return;
    }
    // Only the written text is needed from here on, so the event itself is freed before room is
    // made.
    event.reset();
    const std::size_t size = written.text.size();
    // An event larger than the whole byte limit can never fit. Without this test the loop below
    // would empty the buffer for it in vain. A text of exactly the limit is still accepted.
    if (size > limits_.bytes) {
        ++dropped_;
        return;
    }
    while (!events_.empty() && (events_.size() >= limits_.events || bytes_ + size > limits_.bytes)) drop_one();
    events_.push_back(std::move(written));
    bytes_ += size;
}

// Needs a buffer that is not empty, which the loop in buffer checks first. Take own, own, peer,
// own with the prefix at 0: it moves to 2 and the peer's event there is erased. The next call
// moves it to 3, the new size, finds no peer's event, erases index 0 and sets the prefix back to
// 2.
void Submitter::drop_one() {
    while (own_prefix_ < events_.size() && !events_[own_prefix_].caused_by_peer) ++own_prefix_;
    std::size_t victim = own_prefix_;
    if (victim == events_.size()) {
        victim = 0;  // none of a peer's: the oldest goes, and the prefix of own events shrinks with it
        --own_prefix_;
    }
    bytes_ -= events_[victim].text.size();
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(victim));
    ++dropped_;
}

void Submitter::log_dropped() {
    const auto peers = peers_ ? peers_->take_dropped() : PeerAdmission::Dropped{};
    if (dropped_ == 0 && peers.over_rate == 0 && peers.channel_full == 0) return;
    // Lost events, as those lost at the stop are: told at WARN, once per flush.
    kLog.warn({vz::log::field("buffer_full", std::exchange(dropped_, 0)),
                vz::log::field("peer_over_rate", peers.over_rate),
                vz::log::field("peer_channel_full", peers.channel_full)},
               "Dropped telemetry events since the last flush");
}

// A failed submission leaves the buffer as it is, so the next flush sends the same events again,
// together with newer ones and under a new time.
boost::asio::awaitable<Delivery> Submitter::try_flush() {
    const auto sent = transport_->delivers() ? Delivery::Outcome::Sent : Delivery::Outcome::NoTransport;
    log_dropped();
    // With nothing buffered the transport is not called, yet the answer is the same as after a
    // submission that went through. The drop counts have been logged by then.
    if (events_.empty()) co_return Delivery{sent, {}};
    Batch batch{vz::format_rfc3339(vz::now(), std::chrono::seconds(0)), events_};
    if (kLog.enabled(vz::log::Level::trace)) {
        kLog.trace({vz::log::field("batch", debug_text(batch))}, "Submitting batch");
    }
    try {
        co_await transport_->submit(batch);
    } catch (...) {
        auto e = vz::current_error();
        kLog.debug({vz::log::field("e", e.display())}, "submission error");
        co_return Delivery{Delivery::Outcome::Failed, e.display()};
    }
    kLog.trace("submitted events");
    events_.clear();
    own_prefix_ = 0;
    if (memory_) memory_->returned(std::exchange(bytes_, 0));
    co_return Delivery{sent, {}};
}

void Submitter::log_unsent() {
    std::size_t unsent = events_.size();
    // Closed before it is drained, so that no signal can arrive behind the count. Flush requests
    // still waiting are taken out too but do not count as events.
    incoming_.close();
    while (auto signal = incoming_.try_recv()) unsent += std::holds_alternative<std::unique_ptr<Event>>(*signal) ? 1 : 0;
    if (unsent == 0) return;
    kLog.warn({vz::log::field("events", unsent)}, "Dropping telemetry events not sent before the stop");
    if (unsent_tally_) *unsent_tally_ += unsent;
}

boost::asio::awaitable<void> Submitter::execute(Submitter submitter, std::chrono::steady_clock::duration interval) {
    // Runs when the frame goes, at the end or when the task is cancelled.
    struct UnsentReport {
        Submitter& submitter;
        ~UnsentReport() { submitter.log_unsent(); }
    } unsent{submitter};
    // The first deadline is already due, so the loop starts with a flush.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Counted from the old deadline, not from now, so late ticks are made up for. With 30
            // seconds and a first flush that takes 70, the deadlines at 30 and 60 are both past
            // and two more flushes follow at once; the next is due at 90.
            deadline += interval;
            co_await submitter.try_flush();
            continue;
        }
        auto woke = co_await vz::rt::select_biased(submitter.incoming_.recv(), vz::rt::sleep_until(deadline));
        if (woke.index() == 1) continue;  // the tick is handled at the top
        auto& signal = woke.get<0>();
        // No signal means that the channel is closed and drained. If this last flush fails, the
        // events stay buffered and UnsentReport counts them as the frame goes.
        if (!signal) {
            co_await submitter.try_flush();
            co_return;
        }
        if (auto* event = std::get_if<std::unique_ptr<Event>>(&*signal)) {
            submitter.buffer(std::move(*event));
        } else {
            auto& flush = std::get<CollatedFlushNow>(*signal);
            auto delivery = co_await submitter.try_flush();
            // The result of the send is ignored, as the caller may have stopped waiting.
            if (flush.reply) (void)std::move(*flush.reply).send(std::move(delivery));
            // The channel is closed behind the collator's last message, and
            // what it held has just been flushed: no second flush at the end.
            if (flush.last) co_return;
            // A requested flush stands in for the coming tick, so the next one is a full interval
            // away.
            deadline = std::chrono::steady_clock::now() + interval;
        }
    }
}

}  // namespace orlimar_ivs
