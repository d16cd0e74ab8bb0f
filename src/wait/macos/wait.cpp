#include "wait/macos/wait.hpp"

#include "logging/target.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <fmt/std.h>

namespace vz::wait::macos {
namespace {

constexpr log::Target kLog{"veltrane_zivi::wait::macos"};
constexpr const char* kMountTable = "/proc/self/mountinfo";

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view display(WaitFailure failure) {
    switch (failure) {
        case WaitFailure::Open: return "Error opening the kqueue";
        case WaitFailure::Registration: return "Error registering the kqueue event filter";
        case WaitFailure::Wait: return "Waiting for an event failed";
    }
    return "Waiting for an event failed";
}

void wait(const std::filesystem::path& binary, std::chrono::milliseconds recheck) {
    auto span = kLog.info_span("wait", {log::field("binary", binary.string())});
    auto entered = span.enter();
    if (path_exists(binary)) {
        kLog.debug("path exists immediately");
        return;
    }
    kLog.trace("opening up the kqueue");
    UniqueFd mounts(::open(kMountTable, O_RDONLY | O_CLOEXEC));
    if (!mounts) {
        kLog.error("opening up the kqueue failed");
        throw Error(WaitFailure::Open);
    }
    kLog.trace({log::field("event_filter", std::string_view("mount table changes"))}, "registering the event filter");
    if (path_exists(binary)) {
        kLog.trace("path exists before starting the wait");
        return;
    }
    for (;;) {
        kLog.trace("waiting for a kevent ...");
        pollfd entry{mounts.get(), POLLPRI, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(recheck.count()));
        if (ready < 0) {
            kLog.error("waiting for a kevent failed");
            throw Error(WaitFailure::Wait);
        }
        const std::string_view event = ready > 0 ? "mount table changed" : "re-check period elapsed";
        kLog.trace({log::field("event", event)}, "kevent received");
        if (path_exists(binary)) {
            kLog.debug("path exists after waiting");
            return;
        }
    }
}

}  // namespace vz::wait::macos
