/*
 * Firing a token sets a flag in shared state and wakes the waiters queued there; the flag never
 * goes back to false.
 */
#include "runtime/cancellation_token.hpp"

#include "runtime/wait_queue.hpp"

#include <atomic>
#include <mutex>

namespace vz::rt {

namespace detail {

struct TokenState {
    std::atomic<bool> fired{false};
    std::mutex mutex;
    WaitQueue waiters;

    void fire() {
        std::lock_guard lock(mutex);
        // exchange returns the previous value, so only the first call goes on to notify.
        if (fired.exchange(true)) return;
        waiters.notify_all();
    }
};

namespace {

// Taking the shared_ptr by value keeps the state alive in the coroutine frame even if the token is
// destroyed mid-wait.
boost::asio::awaitable<void> wait_fired(std::shared_ptr<TokenState> state) {
    co_await wait_for(state->mutex, state->waiters, [&]() -> std::optional<bool> {
        if (state->fired.load()) return true;
        return std::nullopt;
    });
}

}  // namespace

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { state_->fire(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->fired.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return detail::wait_fired(state_); }

}  // namespace vz::rt
