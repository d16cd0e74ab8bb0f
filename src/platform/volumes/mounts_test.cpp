// The mount listing with a stand-in file system that never answers for one
// mount, as a dead network share or FUSE server behaves.

#include "platform/volumes/mounts.hpp"

#include "logging/capture_sink.hpp"
#include "logging/filter.hpp"
#include "logging/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vz::platform {
namespace {

using namespace std::chrono_literals;

// The dead mount sits in the middle, so the test also shows that dropping it keeps the order of
// the others.
const std::string kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "35 22 0:31 / /mnt/dead rw - fuse dead rw\n"
    "36 22 0:32 / /nix rw - ext4 /dev/sda2 rw\n";

// Answers at once, except for /mnt/dead, which blocks until released.
class StandInFileSystem {
public:
    CapacityProbe probe() {
        // The probe holds its own share of the state, because a listing that gives up leaves it
        // blocked on a detached thread that may outlive this object.
        return [state = state_](const std::string& path) -> std::optional<MountCapacity> {
            if (path != "/mnt/dead") return MountCapacity{100, 40};
            // Counted before blocking, so a probe that is still stuck shows up in dead_asked().
            ++state->dead_asked;
            std::unique_lock lock(state->mutex);
            // The flag stays set, so a probe that starts after release() passes straight through.
            state->released.wait(lock, [&] { return state->release; });
            return MountCapacity{1, 1};
        };
    }
    int dead_asked() const { return state_->dead_asked; }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->release = true;
        }
        state_->released.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> dead_asked = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::vector<std::string> paths_of(const std::vector<PlatformVolume>& volumes) {
    std::vector<std::string> paths;
    for (const auto& volume : volumes) paths.push_back(volume.path);
    return paths;
}

std::size_t warnings_about_dead(const log::CaptureSink& sink) {
    auto records = sink.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const std::string& record) {
        return record.find("WARN") != std::string::npos && record.find("/mnt/dead") != std::string::npos;
    }));
}

TEST(ListMounts, LeavesOutAMountThatDoesNotAnswerInTime) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false);
    StandInFileSystem file_system;

    // Takes the full second, since /mnt/dead does not answer. With it left out, /nix moves up to
    // index 1, which is what the next checks read.
    auto volumes = list_mounts(kTable, file_system.probe(), 1s);
    EXPECT_EQ(paths_of(volumes), (std::vector<std::string>{"/", "/nix"}));
    EXPECT_EQ(volumes.at(1).total_capacity, 100u);
    EXPECT_EQ(volumes.at(1).available_capacity, 40u);
    EXPECT_EQ(warnings_about_dead(*sink), 1u);

    // Still stuck: not asked again, left out again.
    EXPECT_EQ(paths_of(list_mounts(kTable, file_system.probe(), 1s)), (std::vector<std::string>{"/", "/nix"}));
    // The second listing brought a new probe, but the request for /mnt/dead was still running, so
    // that probe was not called for it. The warning is given per listing, hence two of them below.
    EXPECT_EQ(file_system.dead_asked(), 1);
    EXPECT_EQ(warnings_about_dead(*sink), 2u);

    // Once it answers, it is listed again.
    file_system.release();
    std::vector<std::string> paths;
    // The released thread needs a moment to wake and answer, so a listing may still miss it; the
    // loop ends at the first one with three mounts and gives up after 100.
    for (int i = 0; i < 100 && paths.size() != 3; ++i) paths = paths_of(list_mounts(kTable, file_system.probe(), 1s));
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/mnt/dead", "/nix"}));
}

}  // namespace
}  // namespace vz::platform
