#pragma once
// The disk arbitration session: the service asks every registered approval
// callback, on the session's queue, whether a disk may be unmounted. This
// system stands in for the service where the platform has none: the session
// keeps the registration and answers the unmount requests put to it.

#include "macos/disk_arbitration/dispatch_queue.hpp"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vz::macos::disk_arbitration {

inline constexpr std::uint32_t kDAReturnBusy = 0xF8DA0002;

// What the service knows about a disk; the volume path is absent for a disk
// without a mounted volume.
struct DiskDescription {
    std::optional<std::string> volume_path;
};

// A refusal: status and message, handed to whoever asked for the unmount.
struct Dissent {
    std::uint32_t status;
    std::string message;
};

// An approval callback: nothing approves, a Dissent refuses.
using ApprovalCallback = std::optional<Dissent> (*)(const DiskDescription& disk);

class Session {
public:
    // A session attached to `queue`.
    explicit Session(std::shared_ptr<DispatchQueue> queue);
    // Detaches from the queue and releases the session; its callback is gone.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers dont_unmount_nix_store for all disks.
    void register_unmount_dissenter();

    // The service's side: the answer of the registered callback, run on the
    // session's queue (approval when none is registered).
    std::future<std::optional<Dissent>> request_unmount(DiskDescription disk);

private:
    struct Shared {
        std::mutex mutex;
        ApprovalCallback callback = nullptr;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<DispatchQueue> queue_;
};

// The approval callback: refuses the unmount of the volume at /nix with
// "busy", approves every other one.
std::optional<Dissent> dont_unmount_nix_store(const DiskDescription& disk);

}  // namespace vz::macos::disk_arbitration
