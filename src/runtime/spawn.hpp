#pragma once
// Named tasks on the runtime's worker threads, or on the thread kept for the
// work local peers ask for. Each task runs on its own strand (its handlers
// never run in parallel) with its own logging context, forked from the
// spawner's entered spans. Awaiting the join handle tells a result, an error
// report and an escaped exception apart; dropping the handle leaves the task
// running.
//
// When the program's command has ended, Handle::drop_spawned_tasks() drops
// every task at its next suspension point (a task spawned later never
// starts); only tasks spawned with OnShutdown::finish run on to their end.

#include "error/error.hpp"
#include "runtime/join_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_executor.hpp"
#include "runtime/wait_queue.hpp"

#include <sys/types.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vz::rt {

// What awaiting a task yields.
template <class T>
class Joined {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    enum class Kind { ok, error, join_error };

    explicit Joined(std::variant<Value, Error, JoinError> outcome) : outcome_(std::move(outcome)) {}

    Kind kind() const noexcept { return static_cast<Kind>(outcome_.index()); }
    bool ok() const noexcept { return kind() == Kind::ok; }
    bool is_error() const noexcept { return kind() == Kind::error; }
    bool is_cancelled() const noexcept { return kind() == Kind::join_error && join_error().is_cancelled(); }
    bool is_panic() const noexcept { return kind() == Kind::join_error && join_error().is_panic(); }

    // Preconditions: the matching kind().
    Value& value() { return std::get<Value>(outcome_); }
    const Error& error() const { return std::get<Error>(outcome_); }
    const JoinError& join_error() const { return std::get<JoinError>(outcome_); }

    // The task's value; its error report rethrown; a JoinError rethrown as the
    // cause of an error report.
    Value get() && {
        switch (kind()) {
            case Kind::ok: return std::move(value());
            case Kind::error: throw std::get<Error>(std::move(outcome_));
            case Kind::join_error: throw Error::from(std::get<JoinError>(std::move(outcome_)));
        }
        throw Error("unreachable join outcome");
    }

private:
    std::variant<Value, Error, JoinError> outcome_;
};

namespace detail {

template <class T>
struct JoinState {
    JoinState(TaskExecutor ex) : executor(std::move(ex)) {}

    using Outcome = std::variant<typename Joined<T>::Value, Error, JoinError>;

    TaskExecutor executor;
    boost::asio::cancellation_signal abort_signal;  // touched on the task's strand only
    bool finished_on_strand = false;
    std::atomic<bool> abort_requested{false};

    std::mutex mutex;
    WaitQueue joiners;
    std::optional<typename Joined<T>::Value> value;  // written by the task body
    std::optional<Outcome> outcome;
    bool taken = false;

    // The task was destroyed without finishing (it was dropped).
    void finish_dropped() {
        finished_on_strand = true;
        std::lock_guard lock(mutex);
        outcome.emplace(std::in_place_index<2>, JoinError::cancelled(executor.local().name()));
        joiners.notify_all();
    }

    void finish(std::exception_ptr e) {
        finished_on_strand = true;
        std::optional<Outcome> result;
        if (!e) {
            if constexpr (std::is_void_v<T>)
                result.emplace(std::in_place_index<0>);
            else
                result.emplace(std::in_place_index<0>, std::move(*value));
        } else if (abort_requested.load()) {
            result.emplace(std::in_place_index<2>, JoinError::cancelled(executor.local().name()));
        } else {
            try {
                std::rethrow_exception(e);
            } catch (const Error& err) {
                result.emplace(std::in_place_index<1>, err);
            } catch (...) {
                result.emplace(std::in_place_index<2>, JoinError::panicked(executor.local().name(), e));
            }
        }
        std::lock_guard lock(mutex);
        outcome = std::move(result);
        joiners.notify_all();
    }
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body, std::shared_ptr<JoinState<T>> state) {
    if constexpr (std::is_void_v<T>)
        co_await std::move(body);
    else
        state->value.emplace(co_await std::move(body));
}

// The task's completion handler. Destroyed without having been called (the
// task was dropped, or the runtime shut down), it tells the joiners so.
template <class T>
class Finisher {
public:
    explicit Finisher(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
    Finisher(Finisher&& other) noexcept = default;
    Finisher& operator=(Finisher&&) = delete;
    ~Finisher() {
        if (state_) state_->finish_dropped();
    }
    void operator()(std::exception_ptr e) { std::exchange(state_, nullptr)->finish(e); }

private:
    std::shared_ptr<JoinState<T>> state_;
};

// The shared part of a new task named `name`, whose logging context is forked
// from the current task's (working for whom that one works for, or for
// `peer` when given).
std::shared_ptr<TaskLocal> make_task_local(std::string name);
std::shared_ptr<TaskLocal> make_task_local(std::string name, std::optional<uid_t> peer);
TaskExecutor make_task_executor(std::shared_ptr<TaskLocal> local, Pool pool);
// Enters the task into the runtime's list of tasks dropped at shutdown.
void register_droppable(const std::shared_ptr<TaskLocal>& local);

}  // namespace detail

template <class T>
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    const std::string& name() const { return state_->executor.local().name(); }

    // Waits for the task to end. Cancellable; the outcome is handed out once.
    boost::asio::awaitable<Joined<T>> join() { return join_state(state_); }

    // Requests cancellation: the task's pending wait is cancelled and the task
    // ends (as cancelled) unless it had already finished.
    void abort() const {
        if (state_->abort_requested.exchange(true)) return;
        boost::asio::post(state_->executor, [state = state_] {
            if (!state->finished_on_strand) state->abort_signal.emit(boost::asio::cancellation_type::all);
        });
    }

private:
    static boost::asio::awaitable<Joined<T>> join_state(std::shared_ptr<detail::JoinState<T>> state) {
        auto outcome = co_await detail::wait_for(state->mutex, state->joiners, [&] {
            std::optional<typename detail::JoinState<T>::Outcome> out;
            if (state->outcome) {
                out = std::move(state->outcome);
                state->outcome.reset();
                state->taken = true;
            }
            return out;
        });
        co_return Joined<T>(std::move(outcome));
    }

    std::shared_ptr<detail::JoinState<T>> state_;
};

// What the runtime's shutdown does with a task that has not finished.
enum class OnShutdown { drop, finish };

namespace detail {

template <class T>
JoinHandle<T> start_task(std::shared_ptr<TaskLocal> local, boost::asio::awaitable<T> task, OnShutdown on_shutdown,
                    Pool pool) {
    auto state = std::make_shared<JoinState<T>>(make_task_executor(local, pool));
    local->set_canceller([weak = std::weak_ptr<JoinState<T>>(state)] {
        if (auto state = weak.lock()) {
            boost::asio::post(state->executor.strand(), [state] {
                if (!state->finished_on_strand) state->abort_signal.emit(boost::asio::cancellation_type::all);
                state->executor.local().mark_dropped();
            });
        }
    });
    if (on_shutdown == OnShutdown::drop) register_droppable(local);
    boost::asio::co_spawn(state->executor, run_task<T>(std::move(task), state),
                          boost::asio::bind_cancellation_slot(state->abort_signal.slot(), Finisher<T>(state)));
    return JoinHandle<T>(std::move(state));
}

}  // namespace detail

// Starts `task` as the named task `name` on the current runtime's `pool`. It
// works for whom the spawner works for.
template <class T>
JoinHandle<T> spawn(std::string name, boost::asio::awaitable<T> task, OnShutdown on_shutdown = OnShutdown::drop,
                    Pool pool = Pool::workers) {
    return detail::start_task(detail::make_task_local(std::move(name)), std::move(task), on_shutdown, pool);
}

// Starts `task` as spawn does, working for the unprivileged local user `peer`
// (none: root or the daemon) from its start to its end, and so does
// everything it starts: the task that serves a peer's connection.
template <class T>
JoinHandle<T> spawn_for(std::optional<uid_t> peer, std::string name, boost::asio::awaitable<T> task,
                        OnShutdown on_shutdown = OnShutdown::drop, Pool pool = Pool::workers) {
    return detail::start_task(detail::make_task_local(std::move(name), peer), std::move(task), on_shutdown, pool);
}

}  // namespace vz::rt
