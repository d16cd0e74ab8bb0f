#include "api/uds/connection_limits.hpp"

#include <utility>

namespace vz::api {
namespace {

// The user that peers with unknown credentials count as (no real user has it).
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

}  // namespace

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        counter_ = std::move(other.counter_);
        user_ = std::exchange(other.user_, std::nullopt);
    }
    return *this;
}

void ConnectionSlot::release() noexcept {
    if (counter_ && user_) counter_->release(*user_);
    counter_.reset();
    user_.reset();
}

ConnectionCounter::Admission ConnectionCounter::admit(const std::optional<PeerCred>& peer) {
    if (peer && peer->uid == 0) return {ConnectionSlot(shared_from_this(), std::nullopt)};
    const uid_t user = peer ? peer->uid : kUnknownUser;
    std::lock_guard lock(mutex_);
    std::size_t& held = open_[user];
    if (held >= limits_.per_user || total_ >= limits_.total) {
        const Refusal refusal = held >= limits_.per_user ? Refusal::user_limit : Refusal::total_limit;
        if (held == 0) open_.erase(user);
        return {std::nullopt, refusal};
    }
    ++held;
    ++total_;
    return {ConnectionSlot(shared_from_this(), user)};
}

void ConnectionCounter::release(uid_t user) noexcept {
    std::lock_guard lock(mutex_);
    auto it = open_.find(user);
    if (it == open_.end()) return;
    --total_;
    if (--it->second == 0) open_.erase(it);
}

}  // namespace vz::api
