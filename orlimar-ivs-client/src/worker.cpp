#include "orlimar_ivs/worker.hpp"

#include "logging/target.hpp"
#include "worker_tasks.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::worker"};

// Awaits one task; only a task that panicked or was cancelled leaves a line.
boost::asio::awaitable<void> join(vz::rt::JoinHandle<void>& task, std::string message) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): one of the worker's own task handles, awaited at once
    auto joined = co_await task.join();
    if (joined.kind() == vz::rt::Joined<void>::Kind::join_error) {
        kLog.trace({vz::log::field("e", joined.join_error().what())}, "{}", message);
    }
}

}  // namespace

Worker::Worker(std::unique_ptr<detail::WorkerTasks> tasks) : tasks_(std::move(tasks)) {}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

boost::asio::awaitable<void> Worker::wait() && {
    auto tasks = std::move(tasks_);
    co_await join(tasks->configuration_proxy_task, "IVS Transport configuration task ended with an error");
    co_await join(tasks->collator_task, "IVS Transport event system_snapshotter ended with an error");
    co_await join(tasks->submitter_task, "IVS Transport event submitter ended with an error");
}

}  // namespace orlimar_ivs
