/*
 * Keeps each user's amount and their sum under one mutex, so that the check and the update in a
 * take are one step.
 */
#include "api/uds/user_shares.hpp"

namespace vz::api {

std::optional<Refusal> UserShares::take(uid_t user, std::size_t amount) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(user);
    const std::size_t held = it == held_.end() ? 0 : it->second;
    if (held + amount > limits_.per_user) return Refusal::user_limit;
    const std::size_t total = total_ + amount;
    // The first test keeps the subtraction from wrapping. With a total of 30 and 20 held by
    // others, taking 6 leaves 4 and is refused; 5 leaves 5 and passes.
    if (total > limits_.total || held + amount > limits_.total - total) return Refusal::total_limit;
    if (it == held_.end()) it = held_.emplace(user, 0).first;
    it->second += amount;
    total_ = total;
    return std::nullopt;
}

std::size_t UserShares::give_back(uid_t user, std::size_t amount) noexcept {
    std::lock_guard lock(mutex_);
    auto it = held_.find(user);
    // Returns before total_ is touched, so it stays the sum of the entries.
    if (it == held_.end()) return total_;
    total_ -= amount;
    if ((it->second -= amount) == 0) held_.erase(it);
    return total_;
}

std::size_t UserShares::held() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace vz::api
