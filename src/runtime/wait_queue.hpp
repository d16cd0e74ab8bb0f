#pragma once
// The parking machinery under every waiting primitive of the runtime: a
// coroutine that finds nothing to take parks on a WaitQueue (guarded by the
// primitive's own mutex) and is resumed on its own executor when notified or
// when its operation is cancelled through Asio's per-operation cancellation.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vz::rt::detail {

// One parked wait. Linked into a WaitQueue while parked.
class Parked {
public:
    virtual ~Parked() = default;
    // Resumes the waiter with `ec`; the node deletes itself once that has run.
    virtual void complete(boost::system::error_code ec) = 0;

    Parked* prev = nullptr;
    Parked* next = nullptr;
    bool linked = false;
};

// While this thread tears its runtime down, no wake-up can run any more: the
// waiters woken meanwhile are kept here rather than handed to an executor
// that would destroy them at once, under the lock of the primitive that woke
// them (their coroutines, destroyed, may touch that primitive again).
class Teardown {
public:
    Teardown() noexcept;
    // Destroys what was kept, outside any primitive's lock.
    ~Teardown();
    Teardown(const Teardown&) = delete;
    Teardown& operator=(const Teardown&) = delete;

    static bool active() noexcept;
    static void keep(std::unique_ptr<Parked> woken);
    // Destroys what was kept so far, and what destroying it keeps.
    static void destroy_kept() noexcept;
};

// The waiters of one condition. Every member must be called with the owning
// primitive's mutex held.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue() {
        // Waiters still parked here are abandoned: their coroutines are
        // destroyed without resuming.
        while (head_) delete unlink(head_);
    }

    // Incremented on every notification; a waiter compares it to what it saw
    // when it last found nothing, so a notification in between is never lost.
    std::uint64_t epoch() const noexcept { return epoch_; }

    void notify_one() {
        ++epoch_;
        if (head_) unlink(head_)->complete({});
    }
    void notify_all() {
        ++epoch_;
        while (head_) unlink(head_)->complete({});
    }

    void park(Parked* p) {
        p->linked = true;
        p->prev = tail_;
        p->next = nullptr;
        (tail_ ? tail_->next : head_) = p;
        tail_ = p;
    }
    // Removes `p` if it is still parked; true when it was.
    bool cancel(Parked* p) {
        if (!p->linked) return false;
        unlink(p);
        return true;
    }

private:
    Parked* unlink(Parked* p) {
        (p->prev ? p->prev->next : head_) = p->next;
        (p->next ? p->next->prev : tail_) = p->prev;
        p->prev = p->next = nullptr;
        p->linked = false;
        return p;
    }

    Parked* head_ = nullptr;
    Parked* tail_ = nullptr;
    std::uint64_t epoch_ = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
public:
    ParkedHandler(Handler h, std::mutex& mutex, WaitQueue& queue)
        : handler_(std::move(h)),
          executor_(boost::asio::get_associated_executor(handler_)),
          slot_(boost::asio::get_associated_cancellation_slot(handler_)),
          mutex_(mutex),
          queue_(queue) {
        if (slot_.is_connected()) {
            slot_.assign([this](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                std::lock_guard lock(mutex_);
                if (queue_.cancel(this)) complete(boost::asio::error::operation_aborted);
            });
        }
    }
    // A wait that ends without resuming (its condition destroyed, or its
    // wake-up dropped with the executor at shutdown) leaves nothing in the
    // slot: the task's cancellation signal outlives this node, and a later
    // cancellation would otherwise call into it.
    ~ParkedHandler() override {
        if (slot_.is_connected()) slot_.clear();
    }
    ParkedHandler(const ParkedHandler&) = delete;
    ParkedHandler& operator=(const ParkedHandler&) = delete;

    void complete(boost::system::error_code ec) override {
        if (Teardown::active()) {
            Teardown::keep(std::unique_ptr<Parked>(this));
            return;
        }
        // The handler runs on its own executor; the cancellation slot is
        // cleared there too, because emitting and clearing must not race.
        boost::asio::defer(executor_, [self = std::unique_ptr<ParkedHandler>(this), ec]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto handler = std::move(self->handler_);
            self.reset();
            std::move(handler)(ec);
        });
    }

private:
    Handler handler_;
    boost::asio::associated_executor_t<Handler> executor_;
    boost::asio::cancellation_slot slot_;
    std::mutex& mutex_;
    WaitQueue& queue_;
};

// Waits once for a notification of `queue` newer than `seen`; throws
// operation_aborted when cancelled.
inline boost::asio::awaitable<void> park(std::mutex& mutex, WaitQueue& queue, std::uint64_t seen) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&mutex, &queue, seen](auto handler) {
            using Handler = decltype(handler);
            std::lock_guard lock(mutex);
            auto* node = new ParkedHandler<Handler>(std::move(handler), mutex, queue);
            if (queue.epoch() != seen)
                node->complete({});
            else
                queue.park(node);
        },
        boost::asio::use_awaitable);
}

// Waits until `take()` (called with `mutex` held) yields a value. A waiter
// that was notified but cancelled before it could take passes the
// notification on, so no other waiter misses it.
template <class Take>
auto wait_for(std::mutex& mutex, WaitQueue& queue, Take take)  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): every caller awaits at once, holding the shared state that owns both
    -> boost::asio::awaitable<typename std::invoke_result_t<Take&>::value_type> {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mutex);
            if (auto value = take()) co_return std::move(*value);
            seen = queue.epoch();
        }
        co_await park(mutex, queue, seen);
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            std::lock_guard lock(mutex);
            queue.notify_one();
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }
}

}  // namespace vz::rt::detail
