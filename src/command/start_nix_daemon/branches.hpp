#pragma once
// Turning the daemon's tasks and jobs into branches of the supervision wait.
// Wiring a new task is one argument more to the wait: task_branch(name, handle).

#include "command/start_nix_daemon/loop_result.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <string_view>

namespace vz::command {

// "Ok(())", "Err(message: cause …)" or "Err(JoinError(…))".
template <class T>
std::string debug_joined(const rt::Joined<T>& joined) {
    if (joined.ok()) return "Ok(())";
    if (joined.is_error()) return fmt::format("Err({})", joined.error().alternate());
    return fmt::format("Err(JoinError({}))", joined.join_error().what());
}

// What a task or job that failed leaves as the daemon's result.
Error branch_failure(std::string_view what, Error cause);

// Ends when the task ends; logs "{what} task finished: {result}". A task that
// failed (an error or a panic) ends the wait with an error.
template <class T>
boost::asio::awaitable<BranchEnd> task_branch(std::string what, rt::JoinHandle<T> handle) {
    auto joined = co_await handle.join();
    std::string message = fmt::format("{} task finished: {}", what, debug_joined(joined));
    if (joined.is_error()) co_return BranchEnd{std::move(message), branch_failure(what, joined.error())};
    if (joined.is_panic())
        co_return BranchEnd{std::move(message), branch_failure(what, Error(joined.join_error().what()))};
    co_return BranchEnd{std::move(message), std::monostate{}};
}

// Ends when the job ends, with or without an error; logs like task_branch and
// ends the wait with an error like it.
boost::asio::awaitable<BranchEnd> job_branch(std::string what, boost::asio::awaitable<void> job);

// Ends with the loop result of a supervisor-like job, without a message.
boost::asio::awaitable<BranchEnd> result_branch(boost::asio::awaitable<LoopResult> job);

// Ends on the first delivery of a signal; logs "Shutting down on {name}".
boost::asio::awaitable<BranchEnd> signal_branch(std::string name, boost::asio::awaitable<int> delivery);

}  // namespace vz::command
