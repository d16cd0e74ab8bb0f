/*
 * Wraps jobs, supervisor results and signals as coroutines that all end in a BranchEnd, so one
 * wait can treat them alike. A failed job is returned as a value and not thrown.
 */
#include "command/start_nix_daemon/branches.hpp"

namespace vz::command {

// Puts the task's name in front of the cause: "gc" gives "The gc task failed".
Error branch_failure(std::string_view what, Error cause) {
    return std::move(cause).context(fmt::format("The {} task failed", what));
}

boost::asio::awaitable<BranchEnd> job_branch(std::string what, boost::asio::awaitable<void> job) {
    std::optional<Error> failure;
    try {
        co_await std::move(job);
    } catch (...) {
        failure = current_error();
    }
    if (!failure) co_return BranchEnd{fmt::format("{} task finished: Ok(())", what), std::monostate{}};
    // The text is built first, because the next line moves the error out of the optional.
    std::string message = fmt::format("{} task finished: Err({})", what, failure->alternate());
    co_return BranchEnd{std::move(message), branch_failure(what, std::move(*failure))};
}

boost::asio::awaitable<BranchEnd> result_branch(boost::asio::awaitable<LoopResult> job) {
    // Awaited before the braces: clang 16 leaks the members already built when
    // a frame is destroyed while suspended inside a braced initialiser.
    LoopResult result = co_await std::move(job);
    co_return BranchEnd{std::string(), std::move(result)};
}

boost::asio::awaitable<BranchEnd> signal_branch(std::string name, boost::asio::awaitable<int> delivery) {
    // The signal number is dropped; the empty result makes finish() treat the shutdown as success.
    co_await std::move(delivery);
    co_return BranchEnd{fmt::format("Shutting down on {}", name), std::monostate{}};
}

}  // namespace vz::command
