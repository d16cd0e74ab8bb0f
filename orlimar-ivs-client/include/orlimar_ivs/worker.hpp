#pragma once
// The handle on the client's three tasks.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace orlimar_ivs {

namespace detail {
struct WorkerTasks;
}

// How long the tasks have, once the last recorder is gone, to send what they
// still hold. A service that answers takes a few milliseconds for the last
// batch; one that accepts and never answers would hold the program's end for
// the transport's time limit on every request, so past this what is left is
// dropped: the end of a command, the daemon's stop above all, never waits on
// telemetry.
inline constexpr std::chrono::milliseconds shutdown_grace{500};

class Worker {
public:
    explicit Worker(std::unique_ptr<detail::WorkerTasks> tasks);
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    // Dropping a worker without waiting does not stop the tasks.
    ~Worker();

    // Waits until every recorder is gone, then awaits the configuration
    // proxy, the collator and the submitter, in that order, for at most
    // shutdown_grace in all: a task still running then is cancelled, and what
    // it held is dropped.
    boost::asio::awaitable<void> wait() &&;

private:
    std::unique_ptr<detail::WorkerTasks> tasks_;
};

}  // namespace orlimar_ivs
