#pragma once
// Helpers shared by the tests that use the runtime.

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vz::rt::test {

// Runs `body` on a fresh four-worker runtime.
template <class T>
T run(boost::asio::awaitable<T> body) {
    Runtime runtime(4);
    return runtime.block_on(std::move(body));
}

// How long a test waits for a condition before it gives up: far beyond what
// any condition takes on a loaded machine, so only a fault reaches it.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kWaitStep{2};

[[noreturn]] inline void give_up_waiting(const std::string& what) {
    ADD_FAILURE() << "gave up waiting for " << what;
    throw Error("gave up waiting for " + what);
}

// Waits until `done()` holds, checking every few milliseconds. After `limit`
// the test fails and the wait throws, so the test goes no further.
template <class Predicate>
boost::asio::awaitable<void> wait_until(Predicate done, std::string what, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) give_up_waiting(what);
        co_await sleep(kWaitStep);
    }
}

// The same for a plain thread.
template <class Predicate>
void wait_until_blocking(Predicate done, const std::string& what, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) give_up_waiting(what);
        std::this_thread::sleep_for(kWaitStep);
    }
}

}  // namespace vz::rt::test
