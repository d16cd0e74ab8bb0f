#include "auth/login_pace.hpp"

#include <algorithm>

namespace vz::auth {
namespace {

constexpr std::size_t kUsersBeforeForgetting = 64;

}  // namespace

LoginPace::Clock::time_point LoginPace::take_turn(std::optional<uid_t> user, Clock::time_point now) {
    if (!user) return now;
    std::lock_guard lock(mutex_);
    if (whole_at_.size() >= kUsersBeforeForgetting) forget_idle(now);
    // Each turn taken moves the moment the burst is whole again one period
    // on; a turn is free while that moment is at most a burst away.
    Clock::time_point& whole_at = whole_at_.try_emplace(*user, now).first->second;
    whole_at = std::max(whole_at, now);
    const auto burst = static_cast<Clock::rep>(rate_.burst);
    const Clock::time_point turn = std::max(now, whole_at - (burst - 1) * rate_.period);
    whole_at += rate_.period;
    return turn;
}

void LoginPace::forget_idle(Clock::time_point now) {
    std::erase_if(whole_at_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace vz::auth
