#pragma once
// The executor of a spawned task: the task's strand on the runtime's worker
// pool, plus the task's own logging context, which is installed on whichever
// thread runs the task for the length of every handler it runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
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
    TaskLocal(std::string name, std::shared_ptr<log::TaskContext> context)
        : name_(std::move(name)), context_(std::move(context)) {}

    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<log::TaskContext>& context() const noexcept { return context_; }

    // Runs fn(arg) with this task's logging context installed on this thread.
    void run(void (*fn)(void*), void* arg) const;

private:
    std::string name_;
    std::shared_ptr<log::TaskContext> context_;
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
            local->run([](void* self) { static_cast<InTask*>(self)->f(); }, this);
        }
    };

    boost::asio::any_io_executor inner_;
    std::shared_ptr<const detail::TaskLocal> local_;
};

}  // namespace vz::rt
