#include "runtime/cancellation_token.hpp"

#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vz::rt {

namespace detail {

struct TokenState {
    std::atomic<bool> fired{false};
    std::mutex mutex;
    WaitQueue waiters;
    std::vector<std::weak_ptr<TokenState>> children;

    void fire() {
        std::vector<std::weak_ptr<TokenState>> to_fire;
        {
            std::lock_guard lock(mutex);
            if (fired.exchange(true)) return;
            waiters.notify_all();
            to_fire.swap(children);
        }
        for (auto& weak : to_fire)
            if (auto child = weak.lock()) child->fire();
    }
};

namespace {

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

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<detail::TokenState>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->fired.load()) {
            std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
            state_->children.push_back(child);
            return CancellationToken(std::move(child));
        }
    }
    child->fire();
    return CancellationToken(std::move(child));
}

}  // namespace vz::rt
