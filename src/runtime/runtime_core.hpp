#pragma once
// What a Runtime owns; shared by the runtime's source files only.

#include "runtime/blocking.hpp"
#include "runtime/main_executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vz::rt::detail {

// The I/O context, reachable for an orderly shutdown.
class RuntimeContext : public boost::asio::io_context {
public:
    explicit RuntimeContext(int concurrency_hint) : boost::asio::io_context(concurrency_hint) {}
    // Destroys every pending handler (and the coroutines they own).
    void shut_down() { shutdown(); }
};

class TaskLocal;

// The tasks that shutdown drops.
class TaskRegistry {
public:
    // A task added after drop_all() is dropped at once.
    void add(const std::shared_ptr<TaskLocal>& task);
    void drop_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<TaskLocal>> tasks_;
    std::size_t pruned_size_ = 0;  // entries left after the last pruning
    bool dropping_ = false;
};

class RuntimeCore {
public:
    explicit RuntimeCore(std::size_t worker_threads);
    ~RuntimeCore();

    // The peers' context, its thread started by the first call made before
    // the runtime began to end; a later first call gets a context that never
    // runs, whose handlers the end destroys.
    RuntimeContext& peers();

    RuntimeContext io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
    BlockingPool blocking;
    std::shared_ptr<MainQueue> main_queue = std::make_shared<MainQueue>();
    std::vector<std::thread> workers;
    TaskRegistry tasks;

private:
    struct PeersPool;
    // Stops the peers' pool, if there is one, and keeps a first call from
    // now on from starting its thread.
    void stop_peers();
    // The peers' pool, once made; the same from then on.
    PeersPool* made_peers();

    std::mutex peers_mutex_;
    bool ending_ = false;
    std::unique_ptr<PeersPool> peers_;
};

// The runtime of this thread, set while the thread serves one.
class CurrentRuntime {
public:
    explicit CurrentRuntime(RuntimeCore* core);
    ~CurrentRuntime();
    CurrentRuntime(const CurrentRuntime&) = delete;
    CurrentRuntime& operator=(const CurrentRuntime&) = delete;

    static RuntimeCore* get() noexcept;

private:
    RuntimeCore* previous_;
};

}  // namespace vz::rt::detail
