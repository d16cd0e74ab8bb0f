#pragma once
// The handle on the client's three tasks.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace orlimar_ivs {

namespace detail {
struct WorkerTasks;
}

// How long the tasks have at the daemon's stop, once the last recorder is
// gone, to send what they still hold. A service that answers takes a few
// milliseconds for the last batch; one that accepts and never answers would
// hold the stop for the transport's time limit on every request, so past this
// what is left is dropped: the daemon's stop never waits on telemetry.
inline constexpr std::chrono::milliseconds shutdown_grace{500};

class Worker {
public:
    explicit Worker(std::unique_ptr<detail::WorkerTasks> tasks);
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    // Dropping a worker without waiting does not stop the tasks.
    ~Worker();

    // Waits until every recorder is gone, then awaits the configuration
    // proxy, the collator and the submitter, in that order. With a `grace`,
    // for at most that long in all: a task still running then is cancelled,
    // and what it held is dropped. Without one, every task runs to its end
    // (each request bounded by the transport's own time limit). The number of
    // events dropped unsent, for the program to tell in its own log.
    boost::asio::awaitable<std::size_t> wait(std::optional<std::chrono::milliseconds> grace = std::nullopt) &&;

private:
    std::unique_ptr<detail::WorkerTasks> tasks_;
};

}  // namespace orlimar_ivs
