#pragma once
// Timers: sleeping, time-outs and periodic intervals, on the calling task's
// executor.

#include "error/error.hpp"
#include "runtime/select.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace vz::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The cause of a timeout() that ran out of time.
class Elapsed : public TypedError<Elapsed> {
public:
    Elapsed() : TypedError("deadline has elapsed") {}
};

// Completes after `duration`. Cancellable.
boost::asio::awaitable<void> sleep(Duration duration);
// Completes at `deadline`. Cancellable.
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// `operation`'s result if it completes within `duration`; otherwise it is
// cancelled and an Error caused by Elapsed is thrown.
template <class T>
boost::asio::awaitable<T> timeout(Duration duration, boost::asio::awaitable<T> operation) {
    auto outcome = co_await select_biased(std::move(operation), sleep(duration));
    if (outcome.index() == 1) throw Error::from(Elapsed{});
    if constexpr (!std::is_void_v<T>) co_return std::move(outcome.template get<0>());
}

// What an interval does with ticks that fell due while nobody was waiting.
enum class MissedTick {
    burst,  // deliver them back to back until the schedule has caught up
    delay,  // the next tick is due one period after the late one
    skip,   // drop them; the next tick falls on the original grid
};

// Periodic ticks; the first is due at once.
class Interval {
public:
    explicit Interval(Duration period, MissedTick missed = MissedTick::burst);
    ~Interval();
    Interval(Interval&&) noexcept;
    Interval& operator=(Interval&&) noexcept;

    // Waits for the next tick and returns when it was due. Cancellable: a
    // cancelled wait leaves the schedule as it was.
    boost::asio::awaitable<Clock::time_point> tick();
    // The next tick is due one period from now.
    void reset();
    // The next tick is due `delay` from now; later ticks follow one period apart.
    void reset_after(Duration delay);
    Duration period() const noexcept { return period_; }

private:
    Duration period_;
    MissedTick missed_;
    Clock::time_point next_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace vz::rt
