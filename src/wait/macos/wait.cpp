/*
 * Blocks the calling thread in poll until a path can be statted, a stop is requested or a system
 * call fails. The path is looked up once before anything is opened, again once the mount table is
 * open, and then after each wake-up or elapsed period. Stop carries the request across threads
 * through an eventfd that is polled beside the mount table.
 */
#include "wait/macos/wait.hpp"

#include "logging/target.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/std.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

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

Stop::Stop() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_) throw WaitError(WaitFailure::Open);
}

// The wait polls the counter without reading it, so a request made before the wait begins still
// counts. A full counter makes the non-blocking write fail with something other than EINTR, which
// ends the loop; the descriptor is readable by then anyway.
void Stop::request() const noexcept {
    const std::uint64_t one = 1;
    while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool wait(const std::filesystem::path& binary, std::chrono::milliseconds recheck, const Stop* stop) {
    auto span = kLog.info_span("wait", {log::field("binary", binary.string())});
    auto entered = span.enter();
    if (path_exists(binary)) {
        kLog.debug("path exists immediately");
        return true;
    }
    kLog.trace("opening up the kqueue");
    UniqueFd mounts(::open(kMountTable, O_RDONLY | O_CLOEXEC));
    if (!mounts) {
        kLog.error("opening up the kqueue failed");
        throw WaitError(WaitFailure::Open);
    }
    kLog.trace({log::field("event_filter", std::string_view("mount table changes"))}, "registering the event filter");
    // A mount made after the first look but before the open raises no event on this descriptor, so
    // the path is looked up again now that later changes will be noticed.
    if (path_exists(binary)) {
        kLog.trace("path exists before starting the wait");
        return true;
    }
    // The kernel flags a changed mount table with POLLPRI, so the file itself need not be read.
    // Without a stop the second descriptor is -1, which poll skips, leaving its revents at 0.
    pollfd entries[] = {{mounts.get(), POLLPRI, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    for (;;) {
        kLog.trace("waiting for a kevent ...");
        const int ready = ::poll(entries, std::size(entries), static_cast<int>(recheck.count()));
        // A signal starts the recheck period afresh.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            kLog.error("waiting for a kevent failed");
            throw WaitError(WaitFailure::Wait);
        }
        // Tested before the path, so a stop wins when both happen during the same wait.
        if (entries[1].revents != 0) return false;
        const std::string_view event = ready > 0 ? "mount table changed" : "re-check period elapsed";
        kLog.trace({log::field("event", event)}, "kevent received");
        if (path_exists(binary)) {
            kLog.debug("path exists after waiting");
            return true;
        }
    }
}

}  // namespace vz::wait::macos
