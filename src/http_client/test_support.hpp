#pragma once
// Running a test body as a coroutine on its own io_context.

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"

namespace vz::http::testing {

// Runs `body` to its end on `threads` threads, then abandons whatever else is
// still waiting.
inline void run_coroutine(std::function<boost::asio::awaitable<void>(boost::asio::io_context&)> body, int threads = 1) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    boost::asio::co_spawn(boost::asio::make_strand(context), body(context), [&](std::exception_ptr e) {
        failure = e;
        context.stop();
    });
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { context.run(); });
    context.run();
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// The report `operation` fails with, or none when it succeeds.
template <class T>
boost::asio::awaitable<std::optional<Error>> failure_of(boost::asio::awaitable<T> operation) {
    try {
        co_await std::move(operation);
    } catch (const Error& e) {
        co_return e;
    }
    co_return std::nullopt;
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vz::http::testing
