#pragma once
// A one-shot reply: one value from one sender to one receiver. The receiver
// learns when the sender was dropped unanswered; the sender learns when the
// receiver is gone.

#include "runtime/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vz::rt {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitQueue receiver_wait;
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers `value` and uses up the sender. False (the value is dropped)
    // when the receiver is already gone.
    bool send(T value) && {
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone) return false;
        state->value.emplace(std::move(value));
        state->receiver_wait.notify_all();
        return true;
    }

    // Whether nobody waits for the value any more: the receiver is gone or
    // closed (or the value was sent).
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    void drop() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->receiver_wait.notify_all();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value, or nothing when the sender was dropped unanswered.
    // Cancellable; the value stays for a later recv.
    boost::asio::awaitable<std::optional<T>> recv() { return recv_from(state_); }

    // Tells the sender that no answer is wanted any more.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

private:
    static boost::asio::awaitable<std::optional<T>> recv_from(std::shared_ptr<detail::OneshotState<T>> state) {
        co_return co_await detail::wait_for(state->mutex, state->receiver_wait,
                                            [&]() -> std::optional<std::optional<T>> {
                                                if (state->value) {
                                                    std::optional<T> out(std::move(state->value));
                                                    state->value.reset();
                                                    return out;
                                                }
                                                if (state->sender_gone) return std::optional<T>();
                                                return std::nullopt;
                                            });
    }

    void drop() {
        if (!state_) return;
        std::optional<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->value);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vz::rt
