/*
 * Keeps one approval callback and answers unmount requests with it. A request copies the callback
 * under the lock, then the queue's worker runs it and fulfils the promise behind the caller's
 * future.
 */
#include "macos/disk_arbitration/session.hpp"

#include "logging/target.hpp"

namespace vz::macos::disk_arbitration {
namespace {
constexpr log::Target kLog{"veltrane_zivi::macos::disk_arbitration"};
}

Session::Session(std::shared_ptr<DispatchQueue> queue) {
    kLog.trace("Allocating a session");
    kLog.trace("Attaching to the Dispatch queue");
    queue_ = std::move(queue);
}

Session::~Session() {
    kLog.trace("Deregistering from the dispatch queue");
    {
        std::lock_guard lock(shared_->mutex);
        // Jobs already queued hold their own copy of the callback and still answer.
        shared_->callback = nullptr;
    }
    // If this is the last reference, the queue finishes its waiting jobs and joins its thread
    // here.
    queue_.reset();
    kLog.trace("CFReleasing the session");
}

void Session::register_unmount_dissenter() {
    std::lock_guard lock(shared_->mutex);
    shared_->callback = &dont_unmount_nix_store;
}

std::future<std::optional<Dissent>> Session::request_unmount(DiskDescription disk) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto answer = std::make_shared<std::promise<std::optional<Dissent>>>();
    auto future = answer->get_future();
    ApprovalCallback callback;
    {
        std::lock_guard lock(shared_->mutex);
        callback = shared_->callback;
    }
    if (!callback) {
        answer->set_value(std::nullopt);
        return future;
    }
    // A job on this same queue must not wait for the future: the only worker would be waiting for
    // itself.
    queue_->submit([answer, callback, disk = std::move(disk)] { answer->set_value(callback(disk)); });
    return future;
}

}  // namespace vz::macos::disk_arbitration
