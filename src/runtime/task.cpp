/*
 * Ties a task's identity to whichever thread runs its handlers. TaskExecutor passes each handler
 * through TaskLocal::run, which installs the logging context and the thread-local pointer that
 * current_task_name reads, and puts the former ones back afterwards. The contexts are forked from
 * the one current at the call, so a task or part must be made while its parent's context is
 * installed. Dropping works through the same object: once it is marked, the executor destroys
 * handlers instead of running them.
 */
#include "error/error.hpp"
#include "logging/task_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/join_error.hpp"
#include "runtime/runtime_core.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"

#include <fmt/format.h>

#include <random>

namespace vz::rt {

namespace {
// Null while no task's handler is running on this thread.
thread_local const detail::TaskLocal* t_running_task = nullptr;
}  // namespace

std::string_view current_task_name() noexcept { return t_running_task ? t_running_task->name() : std::string_view(); }

namespace detail {

void TaskLocal::run(void (*fn)(void*), void* arg) const {
    log::TaskContextScope scope(context_);
    // Restored by a destructor, so a throwing fn cannot leave the thread pointing at this task,
    // and to the previous value, so nested runs unwind in order.
    const TaskLocal* previous = std::exchange(t_running_task, this);
    struct Restore {
        const TaskLocal* previous;
        ~Restore() { t_running_task = previous; }
    } restore{previous};
    fn(arg);
}

void TaskLocal::drop() const {
    // The canceller posts to the strand, where it cancels the pending wait before it marks the
    // task. Without one the mark alone counts, from the next handler on.
    if (cancel_)
        cancel_();
    else
        mark_dropped();
}

namespace {
// A count, so nested scopes stay active until the outermost ends.
thread_local int t_run_while_dropped = 0;
}  // namespace

RunWhileDropped::RunWhileDropped() noexcept { ++t_run_while_dropped; }
RunWhileDropped::~RunWhileDropped() { --t_run_while_dropped; }
bool RunWhileDropped::active() noexcept { return t_run_while_dropped > 0; }

std::shared_ptr<TaskLocal> make_task_local(std::string name) {
    return std::make_shared<TaskLocal>(std::move(name), log::fork_task_context());
}

std::shared_ptr<TaskLocal> make_task_local(std::string name, std::optional<uid_t> peer) {
    return std::make_shared<TaskLocal>(std::move(name), log::fork_task_context_for(peer));
}

TaskExecutor make_task_executor(std::shared_ptr<TaskLocal> local, Pool pool) {
    return TaskExecutor(Handle::current().make_strand(pool), std::move(local));
}

void register_droppable(const std::shared_ptr<TaskLocal>& local) {
    auto* core = CurrentRuntime::get();
    if (!core) throw Error("this thread does not belong to a runtime");
    core->tasks.add(local);
}

std::shared_ptr<log::TaskContext> blocking_job_context() { return log::fork_task_context(); }

void run_with_context(const std::shared_ptr<log::TaskContext>& context, void (*fn)(void*), void* arg) {
    log::TaskContextScope scope(context);
    fn(arg);
}

// Needs at least one branch, since 0 - 1 would wrap around; with 3 the result is 0, 1 or 2.
std::size_t random_start(std::size_t branches) {
    thread_local std::minstd_rand generator(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, branches - 1)(generator);
}

}  // namespace detail

namespace {

boost::asio::any_io_executor part_executor_with(const boost::asio::any_io_executor& caller,
                                                std::shared_ptr<log::TaskContext> context) {
    // On the task's own strand, dropped with the task: each handler of the
    // part then passes one task layer, not the part's and the task's.
    if (const auto* task = caller.target<TaskExecutor>())
        return TaskExecutor(task->strand(), std::make_shared<const detail::TaskLocal>(
                                                std::string(task->local().name()), std::move(context),
                                                task->shared_local()));
    // The caller is no task's executor, so there is no whole to be dropped with.
    auto local = std::make_shared<const detail::TaskLocal>(std::string(current_task_name()), std::move(context));
    return TaskExecutor(caller, std::move(local));
}

}  // namespace

boost::asio::any_io_executor part_executor(const boost::asio::any_io_executor& caller) {
    return part_executor_with(caller, log::fork_task_context());
}

boost::asio::any_io_executor part_executor_for(const boost::asio::any_io_executor& caller,
                                               std::optional<uid_t> peer) {
    return part_executor_with(caller, log::fork_task_context_for(peer));
}

JoinError JoinError::cancelled(const std::string& task) {
    return JoinError(Kind::cancelled, fmt::format("task {} was cancelled", task), nullptr);
}

JoinError JoinError::panicked(const std::string& task, std::exception_ptr payload) {
    std::string message;
    try {
        // Rethrown only to read the message; the payload itself is moved into the JoinError
        // afterwards.
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "a value that is not an exception";
    }
    return JoinError(Kind::panicked, fmt::format("task {} panicked with message {:?}", task, message),
                     std::move(payload));
}

}  // namespace vz::rt
