#include "wait/wait.hpp"

#include "logging/target.hpp"
#include "runtime/blocking.hpp"

#include <memory>

namespace vz::wait {
namespace {

constexpr log::Target kLog{"veltrane_zivi::wait"};

// Ends the blocking wait when the awaiting coroutine ends, however it ends.
struct StopOnExit {
    std::shared_ptr<const macos::Stop> stop;
    ~StopOnExit() { stop->request(); }
};

}  // namespace

boost::asio::awaitable<void> wait(std::filesystem::path path) {
    auto span = kLog.info_span("wait", {log::field("path", path.string())});
    auto entered = span.enter();
    const StopOnExit stopping{std::make_shared<const macos::Stop>()};
    co_await rt::spawn_blocking("waiting for a path",
                                [path, stop = stopping.stop] { macos::wait(path, macos::kRecheckPeriod, stop.get()); });
}

}  // namespace vz::wait
