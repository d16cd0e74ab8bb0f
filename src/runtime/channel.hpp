#pragma once
// A bounded multi-producer, single-consumer channel. Senders wait while the
// buffer is full; the receiver drains what is buffered before it reports the
// channel closed, which happens once every Sender is gone.
//
// Whom the work is for travels with every item: each carries the local user
// the sending task worked for (log::current_peer_uid) when it was sent, and
// recv_with_peer() hands it to the receiver, which does the work the item
// asks for with rt::work_for(peer, ...): a user's request passed to a
// daemon's task stays that user's.
//
// A channel of requests for work made with Order::root_first keeps root's and
// the daemon's items (those sent for no user) in a lane of their own, with
// room of its own, taken before the users' items: however many of a user's
// requests fill the channel or wait for room, root's request is the next one
// carried out. Items in one lane keep their order.

#include "error/error.hpp"
#include "logging/task_context.hpp"
#include "runtime/wait_queue.hpp"

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vz::rt {

// The cause of a failed send: the receiving end is gone or closed.
class ChannelClosed : public TypedError<ChannelClosed> {
public:
    ChannelClosed() : TypedError("channel closed") {}
};

enum class TrySend { sent, full, closed };

// The order items are taken in: as they were sent, or root's and the daemon's first.
enum class Order { arrival, root_first };

// An item with the local user its sender worked for (none: root or the daemon).
template <class T>
struct Received {
    T value;
    std::optional<uid_t> peer;
};

namespace detail {

// Items waiting to be taken, each lane holding up to the channel's capacity,
// and the senders waiting for room in it or for the receiver to go.
template <class T>
struct Lane {
    std::deque<Received<T>> items;
    WaitQueue senders;
};

template <class T>
struct ChannelState {
    ChannelState(std::size_t capacity, Order order) : capacity(capacity), order(order) {}

    // The lane an item sent for `peer` goes to: with root first, root's and
    // the daemon's go to `first`; everything else to `rest`.
    Lane<T>& lane_for(const std::optional<uid_t>& peer) {
        return order == Order::root_first && !peer ? first : rest;
    }
    void notify_senders() {
        first.senders.notify_all();
        rest.senders.notify_all();
    }

    std::mutex mutex;
    Lane<T> first;
    Lane<T> rest;
    const std::size_t capacity;
    const Order order;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaitQueue receiver_wait;  // the receiver, waiting for an item or the last sender
};

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the channel is full. Throws an Error
    // caused by ChannelClosed when the receiver is gone (the value is dropped).
    // The item is for whom the task that awaits the send works for.
    boost::asio::awaitable<void> send(T value) const { return send_to(state_, std::move(value)); }

    // Queues `value` without waiting. It is taken only when sent: a value
    // that finds the channel full or closed stays the caller's.
    TrySend try_send(T&& value) const {
        const std::optional<uid_t> peer = log::current_peer_uid();
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed) return TrySend::closed;
        detail::Lane<T>& lane = state_->lane_for(peer);
        if (lane.items.size() >= state_->capacity) return TrySend::full;
        lane.items.push_back(Received<T>{std::move(value), peer});
        state_->receiver_wait.notify_one();
        return TrySend::sent;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->receiver_wait.notify_all();
    }

    static boost::asio::awaitable<void> send_to(std::shared_ptr<detail::ChannelState<T>> state, T item) {
        Received<T> value{std::move(item), log::current_peer_uid()};
        detail::Lane<T>& lane = state->lane_for(value.peer);
        bool sent = co_await detail::wait_for(state->mutex, lane.senders, [&]() -> std::optional<bool> {
            if (state->receiver_closed) return false;
            if (lane.items.size() >= state->capacity) return std::nullopt;
            lane.items.push_back(std::move(value));
            state->receiver_wait.notify_one();
            return true;
        });
        if (!sent) throw Error::from(ChannelClosed{});
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            shut();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Closes the channel and drops whatever is still buffered.
    ~Receiver() { shut(); }

    // The next item; nothing once the channel is closed and drained.
    // Cancellable without losing an item.
    boost::asio::awaitable<std::optional<T>> recv() {
        return receive<T>(state_, [](Received<T> item) { return std::optional<T>(std::move(item.value)); });
    }
    // The same, with the user its sender worked for: for a task that works
    // on other tasks' requests.
    boost::asio::awaitable<std::optional<Received<T>>> recv_with_peer() {
        return receive<Received<T>>(state_, [](Received<T> item) { return std::optional<Received<T>>(std::move(item)); });
    }

    // The next item if one is buffered right now.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        auto item = take(*state_);
        if (!item) return std::nullopt;
        return std::move(item->value);
    }

    // Refuses further sends; buffered items can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->notify_senders();
    }

private:
    static std::optional<Received<T>> take(detail::ChannelState<T>& state) {
        detail::Lane<T>& lane = state.first.items.empty() ? state.rest : state.first;
        if (lane.items.empty()) return std::nullopt;
        std::optional<Received<T>> item(std::move(lane.items.front()));
        lane.items.pop_front();
        lane.senders.notify_one();
        return item;
    }

    // The next item as `project` makes it of the one taken; nothing once
    // the channel is closed and drained.
    template <class Out, class Project>
    static boost::asio::awaitable<std::optional<Out>> receive(std::shared_ptr<detail::ChannelState<T>> state,
                                                              Project project) {
        co_return co_await detail::wait_for(state->mutex, state->receiver_wait,
                                            [&]() -> std::optional<std::optional<Out>> {
                                                if (auto item = take(*state)) return project(std::move(*item));
                                                if (state->senders == 0) return std::optional<Out>();
                                                return std::nullopt;
                                            });
    }

    void shut() {
        if (!state_) return;
        std::deque<Received<T>> dropped_first;
        std::deque<Received<T>> dropped_rest;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            dropped_first.swap(state_->first.items);
            dropped_rest.swap(state_->rest.items);
            state_->notify_senders();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) items, or with root
// first, as many of root's and the daemon's and as many of the users'.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Order order = Order::arrival) {
    if (capacity == 0) throw Error("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, order);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vz::rt
