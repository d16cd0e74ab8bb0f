#include "submitter.hpp"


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
    if (events_.size() >= capacity_) {
        kLog.debug({vz::log::field("capacity", capacity_)},
                   "Dropping the oldest buffered event because the buffer is full");
        events_.pop_front();
    }
    events_.push_back(std::move(event));
}

void Submitter::drop_unwritable_events() {
    std::erase_if(events_, [](const std::unique_ptr<Event>& event) {
        try {
            (void)event_text(*event);
            return false;
        } catch (...) {
            kLog.warn({vz::log::field("e", vz::current_error().display())}, "Dropping an event that cannot be written");
            return true;
        }
    });
}

boost::asio::awaitable<Delivery> Submitter::try_flush() {
    const auto sent = transport_->delivers() ? Delivery::Outcome::Sent : Delivery::Outcome::NoTransport;
    drop_unwritable_events();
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
    co_return Delivery{sent, {}};
}

boost::asio::awaitable<void> Submitter::execute(Submitter submitter, std::chrono::steady_clock::duration interval) {
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            deadline += interval;
            co_await submitter.try_flush();
            continue;
        }
        auto woke = co_await vz::rt::select_biased(submitter.incoming_.recv(), vz::rt::sleep_until(deadline));
        if (woke.index() == 1) continue;  // the tick is handled at the top
        auto& signal = woke.get<0>();
        if (!signal) {
            co_await submitter.try_flush();
            co_return;
        }
        if (auto* event = std::get_if<std::unique_ptr<Event>>(&*signal)) {
            submitter.buffer(std::move(*event));
        } else {
            auto& flush = std::get<CollatedFlushNow>(*signal);
            auto delivery = co_await submitter.try_flush();
            if (flush.reply) (void)std::move(*flush.reply).send(std::move(delivery));
            // The channel is closed behind the collator's last message, and
            // what it held has just been flushed: no second flush at the end.
            if (flush.last) co_return;
            deadline = std::chrono::steady_clock::now() + interval;
        }
    }
}

}  // namespace orlimar_ivs
