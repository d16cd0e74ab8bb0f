/*
 * Turns the kernel's mount table into a list of volumes, asking for capacities on detached threads
 * so that a file system that hangs cannot hang the caller. A listing starts or joins a request for
 * each mount path, waits for them together until one shared deadline, and keeps the mounts that
 * answered. The running requests live in a process-wide registry, whose one mutex guards the map
 * and the results; a thread takes its request out of the map as it answers, so the next listing
 * asks afresh.
 */
#include "platform/volumes/mounts.hpp"

#include "logging/target.hpp"
#include "platform/volumes/mountinfo.hpp"

#include <sys/statvfs.h>

#include "error/error.hpp"
#include "util/regular_file.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vz::platform {
namespace {

constexpr log::Target kLog{"veltrane_zivi::platform::volumes"};
constexpr const char* kMountTable = "/proc/self/mountinfo";

// Thousands of mounts fit; an unreadable table lists none.
constexpr std::size_t kMountTableLimit = 16 * 1024 * 1024;

std::string read_mount_table() {
    try {
        return read_regular_file(kMountTable, kMountTableLimit, Links::follow);
    } catch (const Error&) {
        return {};
    }
}

std::optional<MountCapacity> ask_statvfs(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_blocks counts units of f_frsize bytes, so 1000 blocks of 4096 make 4096000 bytes. The cast
    // comes first, to multiply in 64 bits even where the fields are narrower.
    return MountCapacity{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                         static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The capacity requests still running, across listings: a mount already being
// asked is not asked again, and every listing that wants it waits for that
// one answer, so a dead mount holds one thread however often it is listed.
struct Probes {
    struct Probe {
        bool done = false;
        std::optional<MountCapacity> answer;
    };
    std::mutex mutex;
    std::condition_variable answered;
    std::map<std::string, std::shared_ptr<Probe>> running;  // guarded by mutex
};

Probes& probes() {
    // Never deleted: a detached thread may still lock the mutex while the process is exiting and
    // static objects are being destroyed.
    static Probes* const all = new Probes();  // probes may outlive any listing
    return *all;
}

// The request for `path`'s capacity: the one running, or a new one; none
// when no thread can be started for it.
std::shared_ptr<Probes::Probe> ask(const std::string& path, const CapacityProbe& probe) {
    auto& all = probes();
    // Held until the new request is in the map. A probe that answers at once must wait for this
    // lock before it erases its path, so the erase cannot come before the emplace and leave a
    // finished request behind.
    std::lock_guard lock(all.mutex);
    if (auto found = all.running.find(path); found != all.running.end()) return found->second;
    auto asked = std::make_shared<Probes::Probe>();
    try {
        std::thread([asked, path, probe] {
            std::optional<MountCapacity> answer;
            // An exception must not leave the thread, as that would end the process; it counts as
            // an answer without a capacity.
            try {
                answer = probe(path);
            } catch (...) {
            }
            auto& all = probes();
            std::lock_guard lock(all.mutex);
            asked->answer = answer;
            asked->done = true;
            all.running.erase(path);
            all.answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    all.running.emplace(path, asked);
    return asked;
}

}  // namespace

std::vector<PlatformVolume> list_mounts(std::string_view mountinfo, const CapacityProbe& probe,
                                        std::chrono::milliseconds limit) {
    std::vector<PlatformVolume> volumes;
    for (auto& entry : parse_mountinfo(mountinfo)) {
        if (entry.mount_point.empty()) continue;
        PlatformVolume volume;
        volume.name = std::move(entry.source);
        volume.path = std::move(entry.mount_point);
        volume.is_root_filesystem = volume.path == "/";
        volumes.push_back(std::move(volume));
    }
    std::vector<std::shared_ptr<Probes::Probe>> asked;
    for (const auto& volume : volumes) asked.push_back(ask(volume.path, probe));
    // One deadline for all: three dead mounts cost one `limit`, not three.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The outer optional is empty when nothing was answered in time, the inner one when the mount
    // answered but could not tell. The first is left out, the second is listed with capacities of
    // 0.
    std::vector<std::optional<std::optional<MountCapacity>>> answers(volumes.size());
    {
        auto& all = probes();
        std::unique_lock lock(all.mutex);
        all.answered.wait_until(lock, deadline, [&] {
            return std::all_of(asked.begin(), asked.end(), [](const auto& p) { return !p || p->done; });
        });
        for (std::size_t i = 0; i < volumes.size(); ++i)
            if (asked[i] && asked[i]->done) answers[i] = asked[i]->answer;
    }
    std::vector<PlatformVolume> answered;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (!answers[i]) {
            kLog.warn({log::field("mount_point", volumes[i].path)},
                      "The mount did not tell its capacity within {} ms; leaving it out", limit.count());
            continue;
        }
        if (const auto& capacity = *answers[i]) {
            volumes[i].total_capacity = capacity->total;
            volumes[i].available_capacity = capacity->available;
        }
        answered.push_back(std::move(volumes[i]));
    }
    return answered;
}

std::vector<PlatformVolume> get_mounts() { return list_mounts(read_mount_table(), &ask_statvfs); }

}  // namespace vz::platform
