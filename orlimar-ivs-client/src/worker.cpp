#include "orlimar_ivs/worker.hpp"

#include "logging/target.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "worker_tasks.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::worker"};

// Awaits one task, until `deadline` when there is one; one still running then
// is cancelled, which ends its pending wait at once, and awaited. Only a task
// that panicked or was cancelled leaves the line `message`.
boost::asio::awaitable<void> join_by(vz::rt::JoinHandle<void>& task,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): one of the worker's own task handles, awaited at once
                                     std::optional<vz::rt::Clock::time_point> deadline, std::string message) {
    std::optional<vz::rt::Joined<void>> joined;
    if (!deadline) {
        joined.emplace(co_await task.join());
    } else if (auto in_time = co_await vz::rt::select_biased(task.join(), vz::rt::sleep_until(*deadline));
               in_time.index() == 0) {
        joined.emplace(std::move(in_time.get<0>()));
    } else {
        kLog.debug({vz::log::field("task", task.name())},
                   "Telemetry task still running after the shutdown grace; dropping what it holds");
        task.abort();
        joined.emplace(co_await task.join());
    }
    if (joined->kind() == vz::rt::Joined<void>::Kind::join_error) {
        kLog.trace({vz::log::field("e", joined->join_error().what())}, "{}", message);
    }
}

}  // namespace

Worker::Worker(std::unique_ptr<detail::WorkerTasks> tasks) : tasks_(std::move(tasks)) {}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

boost::asio::awaitable<std::size_t> Worker::wait(std::optional<std::chrono::milliseconds> grace) && {
    auto tasks = std::move(tasks_);
    // Nothing is ever sent: this returns when the last recorder is gone.
    (void)co_await tasks->recorders_gone.recv();
    std::optional<vz::rt::Clock::time_point> deadline;
    if (grace) deadline = vz::rt::Clock::now() + *grace;
    co_await join_by(tasks->configuration_proxy_task, deadline, "IVS Transport configuration task ended with an error");
    co_await join_by(tasks->collator_task, deadline, "IVS Transport event system_snapshotter ended with an error");
    co_await join_by(tasks->submitter_task, deadline, "IVS Transport event submitter ended with an error");
    co_return tasks->unsent->load();
}

}  // namespace orlimar_ivs
