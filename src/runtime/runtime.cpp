#include "runtime/runtime.hpp"

#include "error/error.hpp"
#include "runtime/runtime_core.hpp"
#include "runtime/task_executor.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/strand.hpp>

#include <utility>

namespace vz::rt {

namespace detail {

namespace {
thread_local RuntimeCore* t_current = nullptr;

// Threads of the blocking pool; more than any number of jobs that block at
// once in this program.
constexpr std::size_t blocking_thread_cap = 512;
constexpr auto blocking_keep_alive = std::chrono::seconds(10);
// How long the end of the runtime waits for blocking jobs still running; a
// job blocked for good (a read that never returns) must not keep the process.
constexpr auto blocking_grace = std::chrono::milliseconds(500);
}  // namespace

CurrentRuntime::CurrentRuntime(RuntimeCore* core) : previous_(std::exchange(t_current, core)) {}
CurrentRuntime::~CurrentRuntime() { t_current = previous_; }
RuntimeCore* CurrentRuntime::get() noexcept { return t_current; }

RuntimeCore::RuntimeCore(std::size_t worker_threads)
    : io(static_cast<int>(worker_threads)),
      keep_running(boost::asio::make_work_guard(io)),
      blocking(this, blocking_thread_cap, blocking_keep_alive) {
    try {
        workers.reserve(worker_threads);
        for (std::size_t i = 0; i < worker_threads; ++i) {
            workers.emplace_back([this] {
                CurrentRuntime current(this);
                io.run();
            });
        }
    } catch (...) {
        io.stop();
        for (auto& worker : workers) worker.join();
        throw;
    }
}

struct RuntimeCore::PeersPool {
    RuntimeContext io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{io.get_executor()};
    std::thread thread;
};

RuntimeContext& RuntimeCore::peers() {
    std::lock_guard lock(peers_mutex_);
    if (!peers_) {
        auto pool = std::make_unique<PeersPool>();
        if (!ending_) {
            pool->thread = std::thread([this, context = &pool->io] {
                CurrentRuntime current(this);
                context->run();
            });
        }
        peers_ = std::move(pool);
    }
    return peers_->io;
}

void RuntimeCore::stop_peers() {
    std::lock_guard lock(peers_mutex_);
    ending_ = true;
    if (peers_) {
        peers_->keep_running.reset();
        peers_->io.stop();
    }
}

RuntimeCore::PeersPool* RuntimeCore::made_peers() {
    std::lock_guard lock(peers_mutex_);
    return peers_.get();
}

// Shutdown order: main-thread jobs are dropped, every thread of both pools
// stops, the contexts' services end what they still run for them (outbound
// transfers awaited there among them) and pending handlers (and the tasks
// they own) are destroyed, which releases what blocking jobs may wait for,
// and then the blocking pool is drained, within a bound. A worker may still
// make the peers' pool while it stops: that pool's thread is never started.
RuntimeCore::~RuntimeCore() {
    Teardown teardown;
    main_queue->close();
    keep_running.reset();
    io.stop();
    stop_peers();
    for (auto& worker : workers) worker.join();
    auto* peers = made_peers();
    if (peers && peers->thread.joinable()) peers->thread.join();
    {
        CurrentRuntime current(this);
        if (peers) peers->io.shut_down();
        io.shut_down();
        Teardown::destroy_kept();
    }
    blocking.shutdown(blocking_grace);
}

void TaskRegistry::add(const std::shared_ptr<TaskLocal>& task) {
    {
        std::lock_guard lock(mutex_);
        if (!dropping_) {
            // Finished tasks leave expired entries; they are pruned whenever
            // the list has doubled since the last pruning.
            if (tasks_.size() >= 2 * pruned_size_ + 64) {
                std::erase_if(tasks_, [](const auto& weak) { return weak.expired(); });
                pruned_size_ = tasks_.size();
            }
            tasks_.push_back(task);
            return;
        }
    }
    // Added after the shutdown began: the task has not started, so it has no
    // wait to cancel; marked dropped, it never starts. (Cancelling it too
    // would race with co_spawn, which is still handing it to its strand.)
    task->mark_dropped();
}

void TaskRegistry::drop_all() {
    std::vector<std::weak_ptr<TaskLocal>> tasks;
    {
        std::lock_guard lock(mutex_);
        dropping_ = true;
        tasks.swap(tasks_);
    }
    for (const auto& weak : tasks)
        if (auto task = weak.lock()) task->drop();
}

void MainQueue::push(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            jobs_.push_back(std::move(job));
            ready_.notify_one();
            return;
        }
    }
    job.reset();  // outside the lock: destroying a job may queue another
}

std::unique_ptr<MainQueue::Job> MainQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !jobs_.empty(); });
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void MainQueue::close() {
    std::deque<std::unique_ptr<Job>> dropped;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (jobs_.empty()) return;
            dropped.swap(jobs_);
        }
        dropped.clear();
    }
}

}  // namespace detail

Handle Handle::current() {
    auto* core = detail::CurrentRuntime::get();
    if (!core) throw Error("this thread does not belong to a runtime");
    return Handle(core);
}

boost::asio::any_io_executor Handle::executor() const { return core_->io.get_executor(); }

boost::asio::any_io_executor Handle::make_strand(Pool pool) const {
    if (pool == Pool::workers) return boost::asio::make_strand(core_->io);
    try {
        return boost::asio::make_strand(core_->peers());
    } catch (...) {
        throw current_error().context("failed to start the peers' thread");
    }
}

detail::BlockingPool& Handle::blocking_pool() const { return core_->blocking; }

void Handle::drop_spawned_tasks() const { core_->tasks.drop_all(); }

Runtime::Runtime(std::size_t worker_threads) {
    if (worker_threads == 0) throw Error("a runtime needs at least one worker thread");
    try {
        core_ = std::make_unique<detail::RuntimeCore>(worker_threads);
    } catch (...) {
        throw current_error().context("failed to start the runtime");
    }
}

Runtime::~Runtime() = default;

void Runtime::run_main_erased(void (*start)(void*, const MainExecutor&), void* arg, const bool& done) {
    detail::CurrentRuntime current(core_.get());
    start(arg, MainExecutor(core_->io, core_->main_queue));
    core_->main_queue->run_until([&] { return done; });
}

}  // namespace vz::rt
