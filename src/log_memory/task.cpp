/*
 * A single loop waits for cancellation and the next broadcast item together: an event is stored, a
 * lag is logged and survived, and any other receive error leaves as an exception. The memory is
 * shared between the task and the caller of create, so either may go first.
 */
#include "log_memory/task.hpp"

#include "logging/target.hpp"
#include "runtime/select.hpp"

namespace vz::log_memory {
namespace {

constexpr log::Target kLog{"veltrane_zivi::log_memory"};

}  // namespace

// The coroutine works on this Task's own members, so the Task must stay alive until the coroutine
// has finished.
boost::asio::awaitable<void> Task::execute() && {
    auto span = kLog.info_span("execute");
    auto entered = span.enter();
    for (;;) {
        // The argument order fixes the indexes used below: 0 is cancellation, 1 the receive
        // result.
        auto next = co_await rt::select_biased(token_.cancelled(), receiver_.recv());
        if (next.index() == 0) {
            kLog.debug("Cancel token tripped, shutting down");
            co_return;
        }
        auto& received = next.get<1>();
        if (received) {
            memory_->push(std::move(received.value()));
            continue;
        }
        const auto& error = received.error();
        if (error.is_lagged()) {
            const std::uint64_t missed = error.missed();
            kLog.warn({log::field("missed_messages", missed)}, "Recent-events memory missed events");
            continue;
        }
        throw Error::from(error);
    }
}

std::pair<Memory, Task> create(rt::BroadcastReceiver<shared::ResponseEvents> receiver, rt::CancellationToken token) {
    auto memory = std::make_shared<SharedBoundedVecDeque>();
    return {memory, Task(std::move(receiver), std::move(token), memory)};
}

}  // namespace vz::log_memory
