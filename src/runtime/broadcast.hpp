#pragma once
// A broadcast channel: every receiver gets a copy of every value sent after it
// subscribed. The channel keeps the most recent `capacity` values (rounded up
// to a power of two); a receiver that falls further behind is told how many it
// lost and goes on with the oldest value still kept.

#include "error/error.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vz::rt {

// Why a broadcast receive gave no value.
class BroadcastError : public TypedError<BroadcastError> {
public:
    enum class Kind { closed, lagged };

    static BroadcastError closed() { return BroadcastError(Kind::closed, 0); }
    static BroadcastError lagged(std::uint64_t missed) { return BroadcastError(Kind::lagged, missed); }

    Kind kind() const noexcept { return kind_; }
    bool is_closed() const noexcept { return kind_ == Kind::closed; }
    bool is_lagged() const noexcept { return kind_ == Kind::lagged; }
    // How many values a lagging receiver lost.
    std::uint64_t missed() const noexcept { return missed_; }

    // what(): "channel closed" or "channel lagged by {n}"

private:
    BroadcastError(Kind kind, std::uint64_t missed)
        : TypedError(kind == Kind::closed ? "channel closed" : "channel lagged by " + std::to_string(missed)),
          kind_(kind),
          missed_(missed) {}

    Kind kind_;
    std::uint64_t missed_;
};

// A received value or the reason there is none.
template <class T>
class Broadcasted {
public:
    explicit Broadcasted(T value) : result_(std::move(value)) {}
    explicit Broadcasted(BroadcastError error) : result_(std::move(error)) {}

    explicit operator bool() const noexcept { return result_.index() == 0; }
    T& value() { return std::get<0>(result_); }
    const BroadcastError& error() const { return std::get<1>(result_); }

private:
    std::variant<T, BroadcastError> result_;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : slots(std::bit_ceil(capacity)) {}

    std::mutex mutex;
    std::vector<std::optional<T>> slots;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue receiver_wait;

    std::uint64_t oldest_kept() const {
        return next_seq > slots.size() ? next_seq - slots.size() : 0;
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // The next value (a copy), lagged(n) once after falling behind, or closed
    // when every sender is gone and nothing is left. Cancellable.
    boost::asio::awaitable<Broadcasted<T>> recv() { return recv_from(state_, next_); }

private:
    static std::optional<Broadcasted<T>> take(detail::BroadcastState<T>& state, std::uint64_t& next) {
        const std::uint64_t oldest = state.oldest_kept();
        if (next < oldest) {
            const std::uint64_t missed = oldest - next;
            next = oldest;
            return Broadcasted<T>(BroadcastError::lagged(missed));
        }
        if (next < state.next_seq) {
            const T& value = *state.slots[next % state.slots.size()];
            ++next;
            return Broadcasted<T>(T(value));
        }
        if (state.senders == 0) return Broadcasted<T>(BroadcastError::closed());
        return std::nullopt;
    }

    static boost::asio::awaitable<Broadcasted<T>> recv_from(std::shared_ptr<detail::BroadcastState<T>> state,
                                                             std::uint64_t& next) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the receiver's own cursor; recv() is awaited while its receiver lives, as a member coroutine is
        co_return co_await detail::wait_for(state->mutex, state->receiver_wait, [&] { return take(*state, next); });
    }

    void leave() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->receiver_wait.notify_all();
    }

    // Sends `value` to every current receiver and returns how many there
    // are; with none the value is dropped and 0 returned.
    std::size_t send(T value) const {
        std::optional<T> overwritten;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        auto& slot = state_->slots[state_->next_seq % state_->slots.size()];
        overwritten.swap(slot);
        slot.emplace(std::move(value));
        ++state_->next_seq;
        state_->receiver_wait.notify_all();
        return state_->receivers;
    }

    // A receiver of every value sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->next_seq);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast channel keeping the last `capacity` (at least 1, rounded up to
// a power of two) values, with one receiver subscribed.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    if (capacity == 0) throw Error("broadcast capacity must be at least 1");
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastSender<T> sender(state);
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace vz::rt
