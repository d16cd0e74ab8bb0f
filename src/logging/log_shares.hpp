#pragma once
// Each unprivileged local user's share of the log: the records made while a
// task works for that user (see task_context.hpp) may add bytes to the log at
// a steady rate, after a small burst. Beyond it they are dropped, and a line
// of the daemon's own tells how many were, for each user at most once per
// interval. Records made for root and the daemon's own are never dropped.

#include "logging/repeated_line.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vz::log {

struct ShareRate {
    // 8 KiB a second after 64 KiB: a few dozen lines a second, far above
    // what serving a user normally logs.
    std::size_t bytes_per_second = 8 * 1024;
    std::size_t burst_bytes = 64 * 1024;
    // How often the drops of one user are reported at most.
    std::chrono::steady_clock::duration report_interval = std::chrono::seconds(10);
};

class LogShares {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogShares(ShareRate rate) : rate_(rate) {}

    // Whether a record made for `uid` may be written now. One that may not is
    // counted as dropped.
    bool admit(uid_t uid);
    // Counts a record of `bytes` written for `uid`. A record is admitted
    // while the user has any share left, so one may take more than is left:
    // the user's next records wait for the rest.
    void spend(uid_t uid, std::size_t bytes);

private:
    struct Share {
        double left;
        Clock::time_point refilled;
        std::shared_ptr<RepeatedLine> drops;
    };

    // The user's share, refilled up to now; the caller holds the lock.
    Share& refilled(uid_t uid, Clock::time_point now);
    // Forgets users whose share is whole again, once many were seen.
    std::vector<std::shared_ptr<RepeatedLine>> forget_idle(Clock::time_point now);

    const ShareRate rate_;
    std::mutex mutex_;
    std::unordered_map<uid_t, Share> shares_;
};

}  // namespace vz::log
