#include "platform/volumes/mounts.hpp"

#include "logging/target.hpp"
#include "platform/volumes/mountinfo.hpp"

#include <sys/statvfs.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vz::platform {
namespace {

constexpr log::Target kLog{"veltrane_zivi::platform::volumes"};
constexpr const char* kMountTable = "/proc/self/mountinfo";

std::string read_mount_table() {
    std::ifstream in(kMountTable);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<MountCapacity> ask_statvfs(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return MountCapacity{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                         static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The mount points whose probe has not returned yet, across listings: such a
// mount is not asked again until it answers, so a dead one holds one thread.
class Unanswered {
public:
    // False when `path` is still being asked.
    bool begin(const std::string& path) {
        std::lock_guard lock(mutex_);
        return paths_.insert(path).second;
    }
    void end(const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_.erase(path);
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

Unanswered& unanswered() {
    static Unanswered* const paths = new Unanswered();  // probes may outlive any listing
    return *paths;
}

// The answers of one listing's probes.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t pending = 0;                                    // guarded by mutex
    std::map<std::size_t, std::optional<MountCapacity>> found;  // guarded by mutex
};

// Starts asking for `path`'s capacity; false when it cannot be asked now.
bool start_probe(const std::shared_ptr<Answers>& answers, std::size_t index, const std::string& path,
                 const CapacityProbe& probe) {
    if (!unanswered().begin(path)) return false;
    {
        std::lock_guard lock(answers->mutex);
        ++answers->pending;
    }
    try {
        std::thread([answers, index, path, probe] {
            std::optional<MountCapacity> capacity;
            try {
                capacity = probe(path);
            } catch (...) {
            }
            unanswered().end(path);
            std::lock_guard lock(answers->mutex);
            answers->found.emplace(index, capacity);
            --answers->pending;
            answers->arrived.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        unanswered().end(path);
        std::lock_guard lock(answers->mutex);
        --answers->pending;
        return false;
    }
    return true;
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
    auto answers = std::make_shared<Answers>();
    std::vector<bool> asked(volumes.size(), false);
    for (std::size_t i = 0; i < volumes.size(); ++i) asked[i] = start_probe(answers, i, volumes[i].path, probe);
    std::map<std::size_t, std::optional<MountCapacity>> found;
    {
        std::unique_lock lock(answers->mutex);
        answers->arrived.wait_for(lock, limit, [&] { return answers->pending == 0; });
        found = answers->found;
    }
    std::vector<PlatformVolume> answered;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        auto it = found.find(i);
        if (it == found.end()) {
            if (asked[i])
                kLog.warn({log::field("mount_point", volumes[i].path)},
                          "The mount did not tell its capacity within {} ms; leaving it out", limit.count());
            else
                kLog.warn({log::field("mount_point", volumes[i].path)},
                          "The mount has not answered an earlier capacity request; leaving it out");
            continue;
        }
        if (it->second) {
            volumes[i].total_capacity = it->second->total;
            volumes[i].available_capacity = it->second->available;
        }
        answered.push_back(std::move(volumes[i]));
    }
    return answered;
}

std::vector<PlatformVolume> get_mounts() { return list_mounts(read_mount_table(), &ask_statvfs); }

}  // namespace vz::platform
