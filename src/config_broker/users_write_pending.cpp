/*
 * Keeps a mutex-guarded flag with a count of its lowerings, so that coroutines can wait until the
 * flag drops.
 */
#include "config_broker/users_write_pending.hpp"

#include <optional>
#include <variant>

namespace vz::config_broker {

void UsersWritePending::raise() {
    const std::lock_guard lock(mutex_);
    raised_ = true;
}

void UsersWritePending::lower() {
    const std::lock_guard lock(mutex_);
    if (!raised_) return;
    raised_ = false;
    ++times_lowered_;
    lowerings_.notify_all();
}

boost::asio::awaitable<bool> UsersWritePending::lowered(std::shared_ptr<UsersWritePending> self) {
    std::uint64_t seen = 0;
    {
        const std::lock_guard lock(self->mutex_);
        if (!self->raised_) co_return false;
        seen = self->times_lowered_;
    }
    co_await rt::detail::wait_for(self->mutex_, self->lowerings_, [&]() -> std::optional<std::monostate> {
        // The count catches a flag lowered and raised again before this check: seen 4, now 5, so
        // the wait ends although raised_ is true.
        if (self->raised_ && self->times_lowered_ == seen) return std::nullopt;
        return std::monostate{};
    });
    co_return true;
}

}  // namespace vz::config_broker
