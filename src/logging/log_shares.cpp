#include "logging/log_shares.hpp"

#include "logging/target.hpp"
#include "logging/task_context.hpp"

#include <algorithm>
#include <vector>

namespace vz::log {
namespace {

constexpr Target kLog{"veltrane_zivi::logging"};
// How many users' shares are kept before those whose share is whole again are forgotten.
constexpr std::size_t kKeptShares = 64;

void report_drops(uid_t uid, const RepeatedLine::Due& due) {
    // The report is the daemon's own, never dropped itself, and carries none
    // of the spans of the user's work it may be made in.
    const TaskContextScope daemon(daemon_task_context());
    kLog.warn({field("uid", uid), field("dropped", due.occurrences)},
              "Dropped log records made for a user beyond its share of the log");
}

}  // namespace

LogShares::Share& LogShares::refilled(uid_t uid, Clock::time_point now) {
    const auto burst = static_cast<double>(rate_.burst_bytes);
    auto [it, added] = shares_.try_emplace(uid, Share{burst, now, nullptr});
    Share& share = it->second;
    const std::chrono::duration<double> elapsed = now - share.refilled;
    share.left = std::min(burst, share.left + elapsed.count() * static_cast<double>(rate_.bytes_per_second));
    share.refilled = now;
    return share;
}

std::vector<std::shared_ptr<RepeatedLine>> LogShares::forget_idle(Clock::time_point now) {
    std::vector<std::shared_ptr<RepeatedLine>> forgotten;
    if (shares_.size() <= kKeptShares) return forgotten;
    const auto burst = static_cast<double>(rate_.burst_bytes);
    for (auto it = shares_.begin(); it != shares_.end();) {
        const std::chrono::duration<double> elapsed = now - it->second.refilled;
        if (it->second.left + elapsed.count() * static_cast<double>(rate_.bytes_per_second) < burst) {
            ++it;
            continue;
        }
        if (it->second.drops) forgotten.push_back(std::move(it->second.drops));
        it = shares_.erase(it);
    }
    return forgotten;
}

bool LogShares::admit(uid_t uid) {
    const auto now = Clock::now();
    std::shared_ptr<RepeatedLine> drops;
    // Reports what they held back as they go, after the lock.
    std::vector<std::shared_ptr<RepeatedLine>> forgotten;
    {
        std::lock_guard lock(mutex_);
        forgotten = forget_idle(now);
        Share& share = refilled(uid, now);
        if (share.left > 0) return true;
        if (!share.drops) share.drops = std::make_shared<RepeatedLine>(rate_.report_interval);
        drops = share.drops;
    }
    drops->occur([uid](const RepeatedLine::Due& due) { report_drops(uid, due); });
    return false;
}

void LogShares::spend(uid_t uid, std::size_t bytes) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    refilled(uid, now).left -= static_cast<double>(bytes);
}

}  // namespace vz::log
