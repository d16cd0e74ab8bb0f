#pragma once
// The pace of each unprivileged local user's logins: every login checks its
// token with the service (and its follow-up refresh does again), so a user's
// logins start a burst at once, then one a period; a user's next login waits
// for its turn. Root's and the daemon's never wait.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace vz::auth {

class LoginPace {
public:
    using Clock = std::chrono::steady_clock;

    struct Rate {
        std::size_t burst = 10;
        Clock::duration period = std::chrono::seconds(1);
    };

    explicit LoginPace(Rate rate) : rate_(rate) {}

    // When the login of `user` (none: root or the daemon) that arrives at
    // `now` may start; the turn is taken.
    Clock::time_point take_turn(std::optional<uid_t> user, Clock::time_point now = Clock::now());

private:
    // Forgets the users whose burst is whole again, once many were seen.
    void forget_idle(Clock::time_point now);

    const Rate rate_;
    std::mutex mutex_;
    // For each user, when its burst is whole again (guarded by mutex_).
    std::map<uid_t, Clock::time_point> whole_at_;
};

}  // namespace vz::auth
