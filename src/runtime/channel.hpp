#pragma once
// A bounded multi-producer, single-consumer channel. Senders wait while the
// buffer is full; the receiver drains what is buffered before it reports the
// channel closed, which happens once every Sender is gone.
//
// Whom the work is for travels with every item: each carries the local user
// the sending task worked for (log::current_peer_uid) when it was sent, and
// recv_with_peer() hands it to the receiver, which does the work the item
// asks for under log::PeerScope(peer): a user's request passed to a daemon's
// task stays that user's.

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

// An item with the local user its sender worked for (none: root or the daemon).
template <class T>
struct Received {
    T value;
    std::optional<uid_t> peer;
};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::deque<Received<T>> buffer;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaitQueue receiver_wait;  // the receiver, waiting for an item or the last sender
    WaitQueue sender_wait;    // senders waiting for room or for the receiver to go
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
    boost::asio::awaitable<void> send(T value) const {
        return send_to(state_, Received<T>{std::move(value), log::current_peer_uid()});
    }

    // Queues `value` without waiting. It is taken only when sent: a value
    // that finds the channel full or closed stays the caller's.
    TrySend try_send(T&& value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed) return TrySend::closed;
        if (state_->buffer.size() >= state_->capacity) return TrySend::full;
        state_->buffer.push_back(Received<T>{std::move(value), log::current_peer_uid()});
        state_->receiver_wait.notify_one();
        return TrySend::sent;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->receiver_wait.notify_all();
    }

    static boost::asio::awaitable<void> send_to(std::shared_ptr<detail::ChannelState<T>> state, Received<T> value) {
        bool sent = co_await detail::wait_for(state->mutex, state->sender_wait, [&]() -> std::optional<bool> {
            if (state->receiver_closed) return false;
            if (state->buffer.size() >= state->capacity) return std::nullopt;
            state->buffer.push_back(std::move(value));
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
        state_->sender_wait.notify_all();
    }

private:
    static std::optional<Received<T>> take(detail::ChannelState<T>& state) {
        if (state.buffer.empty()) return std::nullopt;
        std::optional<Received<T>> item(std::move(state.buffer.front()));
        state.buffer.pop_front();
        state.sender_wait.notify_one();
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
        std::deque<Received<T>> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            dropped.swap(state_->buffer);
            state_->sender_wait.notify_all();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw Error("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vz::rt
