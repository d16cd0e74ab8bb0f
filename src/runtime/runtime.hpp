#pragma once
// The task runtime: an I/O context served by a pool of worker threads, a
// second one served by the peers' thread, a blocking pool, and a main body
// driven from the thread that calls block_on.
// The body and what it awaits directly run on that thread; spawned tasks run
// on the worker threads, or on the peers' thread when asked to.

#include "runtime/main_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vz::rt {

// Which threads run a spawned task.
enum class Pool {
    // The runtime's worker threads: the program's own work.
    workers,
    // A thread of its own, started at its first use (never once the runtime
    // has begun to end), for the work local peers
    // ask for: however much they ask, the program's own tasks never wait
    // behind it for a thread.
    peers,
};

namespace detail {
class RuntimeCore;
class BlockingPool;
}  // namespace detail

// A reference to the runtime the current thread belongs to (the thread that
// runs block_on, a worker, or a blocking-pool thread).
class Handle {
public:
    // Throws vz::Error when this thread does not belong to a runtime.
    static Handle current();

    // The worker pool's plain executor (for I/O objects that outlive a task).
    boost::asio::any_io_executor executor() const;
    // A new strand on `pool`: handlers given to it run one at a time. Throws
    // vz::Error when the peers' thread cannot be started.
    boost::asio::any_io_executor make_strand(Pool pool = Pool::workers) const;
    detail::BlockingPool& blocking_pool() const;
    // Ends the program's spawned tasks once its command has ended: each task
    // spawned with OnShutdown::drop is destroyed at its next suspension point
    // (its pending wait is cancelled so that this comes at once), and such
    // tasks spawned from now on never start. Blocking jobs run on to their end.
    void drop_spawned_tasks() const;

private:
    explicit Handle(detail::RuntimeCore* core) : core_(core) {}
    friend class Runtime;
    detail::RuntimeCore* core_;
};

class Runtime {
public:
    // Starts `worker_threads` worker threads. Throws vz::Error when the
    // threads or the I/O context cannot be created.
    //
    // One worker is the default: Asio's pool wakes an idle worker whenever a
    // worker takes a handler while more work (or the reactor) is queued, so
    // with several workers a mostly idle daemon hands every request from
    // thread to thread, and on a virtual machine each such wake-up costs more
    // than answering the request. One worker beside the main thread answers
    // the local API as fast as a single-threaded server; work that blocks
    // goes to the blocking pool.
    explicit Runtime(std::size_t worker_threads = 1);
    // Shuts down: unfinished tasks are destroyed without resuming, then the
    // blocking pool's threads are joined.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const { return Handle(core_.get()); }

    // Runs `body` on the calling thread until it completes and returns its
    // result or rethrows its exception.
    template <class T>
    T block_on(boost::asio::awaitable<T> body) {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
        std::exception_ptr failure;
        bool done = false;
        auto finish = [&](std::exception_ptr e) {
            failure = e;
            done = true;
        };
        run_main([&](const MainExecutor& main) {
            if constexpr (std::is_void_v<T>)
                boost::asio::co_spawn(main, std::move(body), finish);
            else
                boost::asio::co_spawn(main, wrap_value(std::move(body), result), finish);
        }, done);
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>) return std::move(*result);
    }

private:
    template <class T>
    static boost::asio::awaitable<void> wrap_value(boost::asio::awaitable<T> body, std::optional<T>& out) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on's own local; block_on returns only after this body has finished
        out.emplace(co_await std::move(body));
    }

    // Calls start(main executor) on this thread, then runs main-thread jobs
    // until `done` is set by one of them.
    template <class Start>
    void run_main(Start start, const bool& done) {
        struct Starter {
            Start& start;
            static void call(void* self, const MainExecutor& main) { static_cast<Starter*>(self)->start(main); }
        } starter{start};
        run_main_erased(&Starter::call, &starter, done);
    }
    void run_main_erased(void (*start)(void*, const MainExecutor&), void* arg, const bool& done);

    std::unique_ptr<detail::RuntimeCore> core_;
};

}  // namespace vz::rt
