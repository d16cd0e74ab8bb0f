/*
 * Repeats an authentication refresh while it fails transiently, doubling the pause each time, and
 * returns the last outcome. refresh_with_retries supplies a mechanism's refresh_once as the
 * operation that retry_auth calls.
 */
#include "auth/retry.hpp"

#include "logging/target.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};
constexpr int kMaxAttempts = 5;

}  // namespace

boost::asio::awaitable<RefreshOutcome> retry_auth(
    std::function<boost::asio::awaitable<RefreshOutcome>()> operation, SleepFor sleep) {
    std::chrono::milliseconds delay{500};
    for (int attempt = 1;; ++attempt) {
        RefreshOutcome outcome = co_await operation();
        // error() dereferences an optional that a success leaves empty, so ok() must be tested
        // first. The fifth transient failure is returned here, with no further warning or sleep.
        if (outcome.ok() || outcome.error() == AuthMechanismError::Permanent || attempt == kMaxAttempts)
            co_return std::move(outcome);
        kLog.warn({log::field("attempt", attempt), log::field("max_attempts", kMaxAttempts)},
                  "Auth failed (transient error), trying again after {}ms", delay.count());
        co_await sleep(delay);
        delay *= 2;
    }
}

boost::asio::awaitable<RefreshOutcome> refresh_with_retries(AuthMechanism mechanism, SleepFor sleep) {
    // The captured mechanism is a by-value parameter, so it lives in this coroutine's frame
    // through every pause.
    auto attempt = [&mechanism] { return mechanism.refresh_once(); };  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): retry_auth below awaits each attempt at once, in this frame
    co_return co_await retry_auth(attempt, std::move(sleep));
}

}  // namespace vz::auth
