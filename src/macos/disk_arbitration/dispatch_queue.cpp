/*
 * Passes jobs from submitting threads to one worker through a locked deque, which keeps them in
 * order.
 */
#include "macos/disk_arbitration/dispatch_queue.hpp"

#include <pthread.h>

namespace vz::macos::disk_arbitration {

// The worker may enter run() at once, so thread_ must stay the last member, after the state run()
// uses.
DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {
    ::pthread_setname_np(thread_.native_handle(), label_.substr(0, 15).c_str());
}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

void DispatchQueue::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void DispatchQueue::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tests jobs_ rather than stopping_, so a stop with three jobs queued still runs all
            // three.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so a job can itself submit another.
        job();
    }
}

}  // namespace vz::macos::disk_arbitration
