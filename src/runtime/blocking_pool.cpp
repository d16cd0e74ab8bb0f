#include "runtime/blocking.hpp"

#include "runtime/runtime_core.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vz::rt::detail {

struct BlockingPool::Impl {
    Impl(RuntimeCore* runtime, std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
        : max_threads(max_threads), keep_alive(keep_alive), runtime(runtime) {}

    const std::size_t max_threads;
    const std::chrono::steady_clock::duration keep_alive;
    RuntimeCore* const runtime;

    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable thread_exited;
    std::deque<std::unique_ptr<Job>> queue;
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread> retired;  // finished threads not yet joined
    std::size_t idle = 0;
    bool stopping = false;

    void serve() {
        CurrentRuntime current(runtime);
        std::unique_lock lock(mutex);
        for (;;) {
            if (queue.empty()) {
                if (stopping) break;
                ++idle;
                const bool woken = work_ready.wait_for(lock, keep_alive, [this] { return !queue.empty() || stopping; });
                --idle;
                if (!woken) break;  // idle too long: retire
                continue;
            }
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
        }
        auto self = threads.find(std::this_thread::get_id());
        retired.push_back(std::move(self->second));
        threads.erase(self);
        thread_exited.notify_all();
    }

    void join_retired(std::unique_lock<std::mutex>& lock) {
        auto finished = std::move(retired);
        retired.clear();
        lock.unlock();
        for (auto& thread : finished) thread.join();
        lock.lock();
    }
};

BlockingPool::BlockingPool(RuntimeCore* runtime, std::size_t max_threads,
                           std::chrono::steady_clock::duration keep_alive)
    : impl_(std::make_unique<Impl>(runtime, max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) throw Error("the runtime is shutting down");
    if (!impl_->retired.empty()) impl_->join_retired(lock);
    // Idle threads beyond the jobs already queued take this one; otherwise
    // a new thread does.
    if (impl_->idle <= impl_->queue.size()) {
        if (impl_->threads.size() >= impl_->max_threads) throw Error("the blocking pool is at its thread limit");
        std::thread thread([impl = impl_.get()] { impl->serve(); });
        const auto id = thread.get_id();
        impl_->threads.emplace(id, std::move(thread));
    }
    impl_->queue.push_back(std::move(job));
    impl_->work_ready.notify_one();
}

void BlockingPool::shutdown() {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->work_ready.notify_all();
    while (!impl_->threads.empty() || !impl_->retired.empty()) {
        if (!impl_->retired.empty()) {
            impl_->join_retired(lock);
            continue;
        }
        impl_->thread_exited.wait(lock);
    }
}

}  // namespace vz::rt::detail
