#pragma once
// The blocking pool: threads for work that blocks (file I/O, waiting on
// something outside the runtime). It starts a new thread whenever every
// thread is busy, up to a large cap, so jobs cannot starve one another; idle
// threads retire after a while. Jobs run with the spawning task's logging
// context.

#include "error/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vz::log {
class TaskContext;
}

namespace vz::rt {

namespace detail {

class BlockingPool {
public:
    struct Job {
        virtual ~Job() = default;
        // The work itself, on a pool thread.
        virtual void run() = 0;
        // Hands the result to the waiter; skipped once the pool gave the
        // job up (its waiter's runtime may be gone).
        virtual void complete() = 0;
    };

    // Pool threads belong to `runtime` (Handle::current() works in jobs).
    BlockingPool(RuntimeCore* runtime, std::size_t max_threads, std::chrono::steady_clock::duration keep_alive);
    ~BlockingPool();  // shutdown() with no grace left for jobs still running
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`, starting a thread if none is idle. Throws vz::Error when
    // a needed thread cannot be started.
    void submit(std::unique_ptr<Job> job);
    // Waits up to `grace` for the queued jobs to finish and joins every
    // thread. Threads whose job is still running after that (a read that
    // never returns) are given up: they are detached, and whatever their job
    // ends with is dropped unseen. Returns the number of jobs given up.
    std::size_t shutdown(std::chrono::steady_clock::duration grace);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The logging context a blocking job of the current task runs with.
std::shared_ptr<log::TaskContext> blocking_job_context();
// Runs fn(arg) with `context` installed on this thread.
void run_with_context(const std::shared_ptr<log::TaskContext>& context, void (*fn)(void*), void* arg);

template <class R, class Handler>
class BlockingOp final : public std::enable_shared_from_this<BlockingOp<R, Handler>> {
public:
    using Result = std::conditional_t<std::is_void_v<R>, bool, R>;

    BlockingOp(Handler handler, std::function<R()> fn)
        : handler_(std::move(handler)),
          executor_(boost::asio::get_associated_executor(handler_)),
          fn_(std::move(fn)),
          context_(blocking_job_context()) {}

    // Lets a cancelled waiter go while the job keeps running.
    void watch_cancellation() {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (!slot.is_connected()) return;
        slot_ = slot;
        slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto self = weak.lock()) self->deliver(boost::asio::error::operation_aborted, nullptr, std::nullopt);
        });
    }

    void execute() {
        auto call = [this] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn_();
                    result_.emplace(true);
                } else {
                    result_.emplace(fn_());
                }
            } catch (...) {
                error_ = std::current_exception();
            }
        };
        run_with_context(context_, [](void* f) { (*static_cast<decltype(call)*>(f))(); }, &call);
    }

    void complete() { deliver({}, error_, std::move(result_)); }

    // Completes the wait with `error` (the job could not be started).
    void fail(std::exception_ptr error) { deliver({}, error, std::nullopt); }

private:
    void deliver(boost::system::error_code ec, std::exception_ptr error, std::optional<Result> result) {
        if (delivered_.exchange(true)) return;
        boost::asio::post(executor_, [self = this->shared_from_this(), ec, error, result = std::move(result)]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto handler = std::move(self->handler_);
            if (ec) error = std::make_exception_ptr(boost::system::system_error(ec));
            std::move(handler)(error, std::move(result));
        });
    }

    Handler handler_;
    boost::asio::associated_executor_t<Handler> executor_;
    boost::asio::cancellation_slot slot_;
    std::function<R()> fn_;
    std::shared_ptr<log::TaskContext> context_;
    std::exception_ptr error_;
    std::optional<Result> result_;
    std::atomic<bool> delivered_{false};
};

}  // namespace detail

namespace detail {

template <class R>
boost::asio::awaitable<R> run_blocking(std::string name, std::function<R()> fn) {
    using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto& pool = Handle::current().blocking_pool();
    std::optional<Result> result = co_await boost::asio::async_initiate<
        const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
        [&pool, &name, &fn](auto handler) {
            using Op = BlockingOp<R, decltype(handler)>;
            auto op = std::make_shared<Op>(std::move(handler), std::move(fn));
            op->watch_cancellation();
            struct Runner final : BlockingPool::Job {
                explicit Runner(std::shared_ptr<Op> op) : op(std::move(op)) {}
                void run() override { op->execute(); }
                void complete() override { op->complete(); }
                std::shared_ptr<Op> op;
            };
            try {
                pool.submit(std::make_unique<Runner>(op));
            } catch (...) {
                op->fail(std::make_exception_ptr(current_error().context(name)));
            }
        },
        boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Runs `fn` on the blocking pool and returns its result; its exceptions are
// rethrown here. Cancelling the wait abandons the result (the job still runs
// to its end). `name` names the job in the error when it cannot be started.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> spawn_blocking(std::string name, F&& fn) {
    return detail::run_blocking<R>(std::move(name), std::function<R()>(std::forward<F>(fn)));
}

}  // namespace vz::rt
