/*
 * Counts a connection's request and reply bytes together and charges the user's shared budget in
 * whole blocks. Taking charges the budget before raising the count, so a refusal changes nothing;
 * giving back lowers the count first.
 */
#include "api/http/request_budget.hpp"

namespace vz::api::http {

std::optional<Refusal> RequestBudget::take(uid_t user, std::size_t amount) { return shares_.take(user, amount); }

void RequestBudget::give_back(uid_t user, std::size_t amount) noexcept {
    const std::size_t still_held = shares_.give_back(user, amount);
    if (memory_) memory_->returned(amount, still_held);
}

HeldRequestBytes::~HeldRequestBytes() {
    // charged_ rises above zero only when user_ is set, so the dereference holds.
    if (budget_ && charged_ > 0) budget_->give_back(*user_, charged_);
}

std::size_t HeldRequestBytes::shared_part(std::size_t held) noexcept {
    if (held <= kCoveredByConnection) return 0;
    // Rounds up to whole blocks: 20 KiB held is 4 KiB past the covered 16, so 64 KiB is charged.
    return (held - kCoveredByConnection + kBlock - 1) / kBlock * kBlock;
}

bool HeldRequestBytes::charge(std::size_t more) {
    const std::size_t needed = shared_part(requests_ + replies_ + more);
    if (!budget_ || !user_ || needed <= charged_) return true;
    // A returned value is a refusal, so charged_ must stay as it was.
    if (budget_->take(*user_, needed - charged_)) return false;
    charged_ = needed;
    return true;
}

void HeldRequestBytes::uncharge() noexcept {
    const std::size_t needed = shared_part(requests_ + replies_);
    if (budget_ && user_ && needed < charged_) {
        budget_->give_back(*user_, charged_ - needed);
        charged_ = needed;
    }
}

HeldRequestBytes::Outcome HeldRequestBytes::take(std::size_t amount) {
    // Compared by subtraction, since requests_ + amount could overflow.
    if (amount > limit_ - requests_) return Outcome::over_connection;
    if (!charge(amount)) return Outcome::over_share;
    requests_ += amount;
    return Outcome::taken;
}

void HeldRequestBytes::give_back(std::size_t amount) noexcept {
    requests_ -= amount;
    uncharge();
}

bool HeldRequestBytes::take_reply(std::size_t amount) {
    if (!charge(amount)) return false;
    replies_ += amount;
    return true;
}

void HeldRequestBytes::give_back_reply(std::size_t amount) noexcept {
    replies_ -= amount;
    uncharge();
}

}  // namespace vz::api::http
