#pragma once
// A serial queue: one named worker thread running submitted jobs in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vz::macos::disk_arbitration {

class DispatchQueue {
public:
    // Starts the worker thread, named `label` (truncated to 15 bytes).
    explicit DispatchQueue(std::string label);
    // Runs the jobs already queued, then joins the thread.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const noexcept { return label_; }
    void submit(std::function<void()> job);

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vz::macos::disk_arbitration
