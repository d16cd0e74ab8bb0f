/*
 * Counts changes begun and under way, so a reader can take a mark, read, then check that nothing
 * changed between.
 */
#include "auth/login_files_changes.hpp"

namespace vz::auth {

LoginFilesChanges::Change LoginFilesChanges::begin() {
    std::lock_guard lock(mutex_);
    // Nested changes share the first one's token, so waiters wake only when the last ends.
    if (under_way_++ == 0) ended_ = rt::CancellationToken();
    ++begun_;
    return Change(shared_from_this());
}

void LoginFilesChanges::end() {
    std::lock_guard lock(mutex_);
    if (--under_way_ == 0) ended_.cancel();
}

boost::asio::awaitable<std::uint64_t> LoginFilesChanges::settled() {
    for (;;) {
        rt::CancellationToken ended;
        {
            std::lock_guard lock(mutex_);
            if (under_way_ == 0) co_return begun_;
            ended = ended_;
        }
        // Waits with the mutex released, so end() can lock it, then rechecks, since another change
        // may have begun.
        co_await ended.cancelled();
    }
}

bool LoginFilesChanges::changed_since(std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    return under_way_ != 0 || begun_ != mark;
}

}  // namespace vz::auth
