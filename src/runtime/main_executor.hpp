#pragma once
// The executor of the runtime's main body: handlers are queued and run by the
// thread that called Runtime::block_on, never by the worker threads. Timers
// and sockets made with it belong to the runtime's I/O context.

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vz::rt {

namespace detail {

class MainQueue {
public:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    // Queues a job; once the queue is closed the job is destroyed unrun.
    void push(std::unique_ptr<Job> job);
    // Runs queued jobs on this thread until `done()` holds after a job.
    template <class Done>
    void run_until(Done done) {
        while (!done()) {
            std::unique_ptr<Job> job = pop();
            job->run();
        }
    }
    // Destroys every queued job and refuses further ones.
    void close();

private:
    std::unique_ptr<Job> pop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool closed_ = false;
};

}  // namespace detail

class MainExecutor {
public:
    MainExecutor(boost::asio::execution_context& context, std::shared_ptr<detail::MainQueue> queue) noexcept
        : context_(&context), queue_(std::move(queue)) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    // Jobs never run inside execute(), and the queue lives as long as the
    // body, so blocking and work-tracking requests are satisfied as they are.
    MainExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class Property>
    MainExecutor prefer(const Property&) const noexcept {
        return *this;
    }

    template <class F>
    void execute(F&& f) const {
        struct Holder final : detail::MainQueue::Job {
            explicit Holder(F&& fn) : fn(std::forward<F>(fn)) {}
            void run() override { fn(); }
            std::decay_t<F> fn;
        };
        queue_->push(std::make_unique<Holder>(std::forward<F>(f)));
    }

    friend bool operator==(const MainExecutor& a, const MainExecutor& b) noexcept { return a.queue_ == b.queue_; }
    friend bool operator!=(const MainExecutor& a, const MainExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::execution_context* context_;
    std::shared_ptr<detail::MainQueue> queue_;
};

}  // namespace vz::rt
