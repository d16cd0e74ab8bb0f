#include "runtime/blocking.hpp"

#include "runtime/runtime_core.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vz::rt::detail {
namespace {

// Jobs given up at a shutdown, with their waiters' handlers: destroying one
// could touch the runtime that is gone, so they are kept, never destroyed.
void keep_forever(std::unique_ptr<BlockingPool::Job> job) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<BlockingPool::Job>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(job));
}

}  // namespace

// Shared with the pool's threads: a thread given up at shutdown may still
// be running when the pool is gone.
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
    std::size_t completing = 0;  // jobs handing their result over right now
    bool stopping = false;
    bool given_up = false;  // the remaining threads were detached

    static void serve(const std::shared_ptr<Impl>& self) {
        CurrentRuntime current(self->runtime);
        std::unique_lock lock(self->mutex);
        for (;;) {
            if (self->given_up) return;
            if (self->queue.empty()) {
                if (self->stopping) break;
                ++self->idle;
                const bool woken = self->work_ready.wait_for(
                    lock, self->keep_alive, [&] { return !self->queue.empty() || self->stopping; });
                --self->idle;
                if (!woken) break;  // idle too long: retire
                continue;
            }
            auto job = std::move(self->queue.front());
            self->queue.pop_front();
            lock.unlock();
            job->run();
            lock.lock();
            if (self->given_up) {
                // Its waiter belongs to a runtime that is gone: the job and
                // its result are left as they are.
                keep_forever(std::move(job));
                return;
            }
            ++self->completing;
            lock.unlock();
            job->complete();
            job.reset();
            lock.lock();
            --self->completing;
            self->thread_exited.notify_all();
        }
        auto found = self->threads.find(std::this_thread::get_id());
        self->retired.push_back(std::move(found->second));
        self->threads.erase(found);
        self->thread_exited.notify_all();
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
    : impl_(std::make_shared<Impl>(runtime, max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::steady_clock::duration::zero()); }

void BlockingPool::submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) throw Error("the runtime is shutting down");
    if (!impl_->retired.empty()) impl_->join_retired(lock);
    // Idle threads beyond the jobs already queued take this one; otherwise
    // a new thread does.
    if (impl_->idle <= impl_->queue.size()) {
        if (impl_->threads.size() >= impl_->max_threads) throw Error("the blocking pool is at its thread limit");
        std::thread thread([impl = impl_] { Impl::serve(impl); });
        const auto id = thread.get_id();
        impl_->threads.emplace(id, std::move(thread));
    }
    impl_->queue.push_back(std::move(job));
    impl_->work_ready.notify_one();
}

std::size_t BlockingPool::shutdown(std::chrono::steady_clock::duration grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->work_ready.notify_all();
    while (!impl_->threads.empty() || !impl_->retired.empty()) {
        if (!impl_->retired.empty()) {
            impl_->join_retired(lock);
            continue;
        }
        if (impl_->thread_exited.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // A result being handed over finishes first; that never blocks.
    impl_->thread_exited.wait(lock, [this] { return impl_->completing == 0; });
    const std::size_t abandoned = impl_->threads.size() + impl_->queue.size();
    impl_->given_up = true;
    for (auto& [id, thread] : impl_->threads) thread.detach();
    impl_->threads.clear();
    // Jobs that never started: their waiters are gone with the runtime.
    for (auto& job : impl_->queue) keep_forever(std::move(job));
    impl_->queue.clear();
    return abandoned;
}

}  // namespace vz::rt::detail
