/*
 * Keeps a token bucket per user, refilled from elapsed time only when that user asks, so no timer
 * is needed. One mutex guards both the buckets and the drop counters.
 */
#include "peer_admission.hpp"

#include <algorithm>
#include <utility>

namespace orlimar_ivs {

namespace {

// Beyond this many users with a bucket, those whose bucket is full again are forgotten.
constexpr std::size_t kRememberedUsers = 256;

}  // namespace

bool PeerAdmission::admit(uid_t uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(uid);
    if (it == buckets_.end()) {
        // Cleaning happens only when a new user arrives, and the newcomer gets a bucket even if
        // nobody could be forgotten.
        if (buckets_.size() >= kRememberedUsers) forget_idle_users(now);
        it = buckets_.emplace(uid, Bucket{rate_.burst, now}).first;
    }
    auto& bucket = it->second;
    const std::chrono::duration<double> elapsed = now - bucket.updated;
    // At 1 token per second and a burst of 30, 0.4 tokens after 2 seconds become 2.4; admission
    // leaves 1.4. A `now` earlier than the last update adds nothing.
    bucket.tokens = std::min(rate_.burst, bucket.tokens + std::max(0.0, elapsed.count()) * rate_.per_second);
    bucket.updated = std::max(bucket.updated, now);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return true;
    }
    ++dropped_.over_rate;
    return false;
}

void PeerAdmission::forget_idle_users(Clock::time_point now) {
    // The caller holds mutex_. Dropping a refilled bucket loses nothing, since a new one also
    // starts at the full burst.
    std::erase_if(buckets_, [&](const auto& entry) {
        const std::chrono::duration<double> elapsed = now - entry.second.updated;
        return entry.second.tokens + elapsed.count() * rate_.per_second >= rate_.burst;
    });
}

void PeerAdmission::count_channel_full() {
    std::lock_guard lock(mutex_);
    ++dropped_.channel_full;
}

PeerAdmission::Dropped PeerAdmission::take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, Dropped{});
}

}  // namespace orlimar_ivs
