#pragma once
// The executor of a spawned task: the task's strand on the pool it was spawned
// on (the workers or the peers' thread), plus the task's own logging context, which is installed on whichever
// thread runs the task for the length of every handler it runs.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vz::log {
class TaskContext;
}

namespace vz::rt {

namespace detail {

// What a task carries from thread to thread.
class TaskLocal {
public:
    // `whole`: the task this one is a part of, dropped with it (none: a task
    // of its own).
    TaskLocal(std::string name, std::shared_ptr<log::TaskContext> context,
              std::shared_ptr<const TaskLocal> whole = nullptr)
        : name_(std::move(name)), context_(std::move(context)), whole_(std::move(whole)) {}

    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<log::TaskContext>& context() const noexcept { return context_; }

    // Runs fn(arg) with this task's logging context installed on this thread.
    void run(void (*fn)(void*), void* arg) const;

    // A dropped task never runs again: whatever would resume it is destroyed
    // instead, with the coroutine frames it owns.
    bool dropped() const noexcept {
        return dropped_.load(std::memory_order_acquire) || (whole_ && whole_->dropped());
    }
    void mark_dropped() const noexcept { dropped_.store(true, std::memory_order_release); }
    // Cancels the task's pending wait and then marks it dropped, so that the
    // wait ends (and the task is destroyed) at once.
    void drop() const;
    // Set once by spawn: cancels the task's pending wait on its strand and
    // marks the task dropped.
    void set_canceller(std::function<void()> cancel) { cancel_ = std::move(cancel); }

private:
    std::string name_;
    std::shared_ptr<log::TaskContext> context_;
    std::shared_ptr<const TaskLocal> whole_;
    mutable std::atomic<bool> dropped_{false};
    std::function<void()> cancel_;
};

// While one lives on this thread, work of dropped tasks runs instead of being
// destroyed: Asio hands cancellation requests to a coroutine through its
// executor, and a dropped task's pending waits must still be cancelled.
class RunWhileDropped {
public:
    RunWhileDropped() noexcept;
    ~RunWhileDropped();
    RunWhileDropped(const RunWhileDropped&) = delete;
    RunWhileDropped& operator=(const RunWhileDropped&) = delete;
    static bool active() noexcept;
};

}  // namespace detail

// The name of the spawned task running on this thread right now; empty outside
// spawned tasks (the main body, blocking jobs).
std::string_view current_task_name() noexcept;

class TaskExecutor {
public:
    TaskExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const detail::TaskLocal> local) noexcept
        : inner_(std::move(inner)), local_(std::move(local)) {}

    template <class Property>
        requires boost::asio::can_query<const boost::asio::any_io_executor&, Property>::value
    decltype(auto) query(const Property& p) const {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value
    TaskExecutor require(const Property& p) const {
        return TaskExecutor(boost::asio::require(inner_, p), local_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const boost::asio::any_io_executor&, Property>::value
    TaskExecutor prefer(const Property& p) const {
        return TaskExecutor(boost::asio::prefer(inner_, p), local_);
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(InTask<std::decay_t<F>>{local_, std::forward<F>(f)});
    }

    const detail::TaskLocal& local() const noexcept { return *local_; }
    const std::shared_ptr<const detail::TaskLocal>& shared_local() const noexcept { return local_; }
    // The task's strand itself: what runs there is not part of the task and
    // runs even after the task was dropped.
    const boost::asio::any_io_executor& strand() const noexcept { return inner_; }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.local_ == b.local_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

private:
    template <class F>
    struct InTask {
        std::shared_ptr<const detail::TaskLocal> local;
        F f;
        void operator()() {
            local->run(
                [](void* self) {
                    auto& me = *static_cast<InTask*>(self);
                    if (!me.local->dropped() || detail::RunWhileDropped::active()) {
                        me.f();
                        return;
                    }
                    [[maybe_unused]] F discarded(std::move(me.f));  // destroyed here, in the task's logging context
                },
                this);
        }
    };

    boost::asio::any_io_executor inner_;
    std::shared_ptr<const detail::TaskLocal> local_;
};

// The executor of a coroutine that runs as a part of the current task (on its
// strand, dropped with it), with a logging context of its own forked from the
// task's current spans: what the part enters shows only in its own events,
// and it works for whom the task works for. `caller`: the task's executor.
boost::asio::any_io_executor part_executor(const boost::asio::any_io_executor& caller);
// The same, for a part that works for `peer` (none: root's or the daemon's
// work) whomever the task works for.
boost::asio::any_io_executor part_executor_for(const boost::asio::any_io_executor& caller,
                                               std::optional<uid_t> peer);

}  // namespace vz::rt
