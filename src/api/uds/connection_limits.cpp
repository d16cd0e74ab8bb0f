/*
 * Ties places in the user shares to the life of slot objects: admit takes one share and wraps it
 * in a slot, which gives it back through the counter it keeps alive.
 */
#include "api/uds/connection_limits.hpp"

#include <algorithm>
#include <utility>

namespace vz::api {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back first; overwriting counter_ and user_ would lose it.
        release();
        counter_ = std::move(other.counter_);
        user_ = std::exchange(other.user_, std::nullopt);
    }
    return *this;
}

void ConnectionSlot::release() noexcept {
    // Both are needed: a slot moved from by construction keeps user_ but has no counter_, and
    // root's slot has a counter but no user.
    if (counter_ && user_) counter_->release(*user_);
    counter_.reset();
    user_.reset();
}

ConnectionLimits connection_limits_for(std::size_t open_files, std::size_t own_work, ConnectionLimits most) {
    // Unsigned subtraction would wrap: 100 open files with 128 of own work must give 0.
    const std::size_t room = open_files > own_work ? open_files - own_work : 0;
    const std::size_t total = std::min(most.total, room);
    return {.per_user = std::min(most.per_user, total), .total = total};
}

ConnectionCounter::Admission ConnectionCounter::admit(const std::optional<PeerCred>& peer) {
    const auto user = share_user(peer);
    if (!user) return {ConnectionSlot(shared_from_this(), std::nullopt)};
    if (const auto refusal = shares_.take(*user, 1)) return {std::nullopt, *refusal};
    return {ConnectionSlot(shared_from_this(), user)};
}

void ConnectionCounter::release(uid_t user) noexcept { shares_.give_back(user, 1); }

}  // namespace vz::api
