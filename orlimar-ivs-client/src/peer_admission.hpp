#pragma once
// How much local users other than root may put into telemetry. Each user's
// events and configuration refreshes are admitted at a steady rate with a
// small burst; beyond it they are dropped, and so are a user's events that
// find the collator's channel full (their requests never wait for telemetry).
// Drops are only counted here; the submitter logs the counts once per flush.
// Root's records and the daemon's own are never limited here.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

namespace orlimar_ivs {

struct PeerRate {
    double per_second;
    double burst;
};
// A person's commands record a few events each; a loop hits the limit at once.
inline constexpr PeerRate peer_event_rate{1.0, 30.0};

class PeerAdmission {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerAdmission(PeerRate rate = peer_event_rate) : rate_(rate) {}

    // Whether `uid` may record one more now; a refusal is counted.
    bool admit(uid_t uid, Clock::time_point now = Clock::now());
    // A peer's event found the collator's channel full.
    void count_channel_full();

    struct Dropped {
        std::size_t over_rate = 0;
        std::size_t channel_full = 0;
    };
    // The drops counted since the last call.
    Dropped take_dropped();

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    void forget_idle_users(Clock::time_point now);

    const PeerRate rate_;
    std::mutex mutex_;
    std::map<uid_t, Bucket> buckets_;
    Dropped dropped_;
};

}  // namespace orlimar_ivs
