/*
 * Suspends coroutines on steady-clock timers, once or periodically. An Interval's schedule lives
 * in next_: tick() waits until that time, returns it and moves it on, while the resets overwrite
 * it.
 */
#include "runtime/time.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::rt {

namespace {
// A tick taken this soon after it fell due counts as on time.
constexpr Duration on_time_slack = std::chrono::milliseconds(5);
}  // namespace

boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep(Duration duration) { return sleep_until(Clock::now() + duration); }

Interval::Interval(Duration period, MissedTick missed) : period_(period), missed_(missed), next_(Clock::now()) {
    // A positive period also keeps the modulo in tick() from dividing by zero.
    if (period <= Duration::zero()) throw Error("interval period must be positive");
}

Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

boost::asio::awaitable<Clock::time_point> Interval::tick() {
    if (Clock::now() < next_) {
        // Created on the first wait, since the executor comes from the awaiting coroutine, which
        // the constructor lacks.
        if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
        timer_->expires_at(next_);
        co_await timer_->async_wait(boost::asio::use_awaitable);
    }
    // next_ changes only after the wait, so a cancelled wait leaves the same tick due.
    const Clock::time_point due = next_;
    const Clock::time_point now = Clock::now();
    // Slight lateness advances from due, not now, so delay mode doesn't drift with wake-up jitter.
    if (now - due < on_time_slack) {
        next_ = due + period_;
        co_return due;
    }
    switch (missed_) {
        case MissedTick::burst:
            next_ = due + period_;
            break;
        case MissedTick::delay:
            next_ = now + period_;
            break;
        case MissedTick::skip:
            next_ = due + period_;
            // With period 200 ms, due 0 and now 500, the remainder is 100, so next_ becomes 600;
            // at exactly 400 it is also 600.
            if (next_ <= now) next_ = now + (period_ - (now - due) % period_);
            break;
    }
    co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

void Interval::reset_after(Duration delay) { next_ = Clock::now() + delay; }

}  // namespace vz::rt
