#include "api/http/request_budget.hpp"

#include <malloc.h>

namespace vz::api::http {
namespace {

// Bytes of a connection its place covers (the connection caps bound them);
// what it holds past them is taken from the budget in blocks, so that a
// request of a usual size takes no lock.
constexpr std::size_t kCoveredByConnection = 16 * 1024;
constexpr std::size_t kBlock = 64 * 1024;
// How much must have been taken since the last trim for the budget's
// emptying to trigger one.
constexpr std::size_t kTrimAfter = 16 * 1024 * 1024;

}  // namespace

std::optional<Refusal> RequestBudget::take(uid_t user, std::size_t amount) {
    auto refusal = shares_.take(user, amount);
    if (!refusal) since_trim_ += amount;
    return refusal;
}

void RequestBudget::give_back(uid_t user, std::size_t amount) noexcept {
    if (shares_.give_back(user, amount) != 0) return;
    if (since_trim_.load() < kTrimAfter || since_trim_.exchange(0) < kTrimAfter) return;
    ::malloc_trim(0);
}

HeldRequestBytes::~HeldRequestBytes() {
    if (budget_ && charged_ > 0) budget_->give_back(*user_, charged_);
}

std::size_t HeldRequestBytes::shared_part(std::size_t held) noexcept {
    if (held <= kCoveredByConnection) return 0;
    return (held - kCoveredByConnection + kBlock - 1) / kBlock * kBlock;
}

HeldRequestBytes::Outcome HeldRequestBytes::take(std::size_t amount) {
    if (amount > limit_ - held_) return Outcome::over_connection;
    const std::size_t needed = shared_part(held_ + amount);
    if (budget_ && user_ && needed > charged_) {
        if (budget_->take(*user_, needed - charged_)) return Outcome::over_share;
        charged_ = needed;
    }
    held_ += amount;
    return Outcome::taken;
}

void HeldRequestBytes::give_back(std::size_t amount) noexcept {
    held_ -= amount;
    const std::size_t needed = shared_part(held_);
    if (budget_ && user_ && needed < charged_) {
        budget_->give_back(*user_, charged_ - needed);
        charged_ = needed;
    }
}

}  // namespace vz::api::http
