#pragma once
// The handle on the client's three tasks.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace orlimar_ivs {

namespace detail {
struct WorkerTasks;
}

class Worker {
public:
    explicit Worker(std::unique_ptr<detail::WorkerTasks> tasks);
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    // Dropping a worker without waiting does not stop the tasks.
    ~Worker();

    // Awaits the configuration proxy, the collator and the submitter, in that
    // order; returns once every recorder is gone and the last batch went out.
    boost::asio::awaitable<void> wait() &&;

private:
    std::unique_ptr<detail::WorkerTasks> tasks_;
};

}  // namespace orlimar_ivs
