#include "runtime/wait_queue.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace vz::rt::detail {
namespace {

namespace asio = boost::asio;

struct Condition {
    std::mutex mutex;
    WaitQueue queue;
};

// Starts a coroutine parked on `condition`, cancellable through `cancel`.
void park_on(asio::io_context& io, Condition& condition, asio::cancellation_signal& cancel) {
    asio::co_spawn(io, park(condition.mutex, condition.queue, condition.queue.epoch()),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
}

// A parked wait can end without ever resuming (here its condition goes away;
// at shutdown its wake-up can be dropped with the executor's queue). The
// task's cancellation signal outlives the wait, and a cancellation requested
// after that must find nothing to call: the sanitizers report a stale call.
TEST(WaitQueue, CancellationAfterTheConditionIsDestroyedCallsNothing) {
    asio::cancellation_signal cancel;
    asio::io_context io;
    auto condition = std::make_unique<Condition>();
    park_on(io, *condition, cancel);
    condition.reset();
    cancel.emit(asio::cancellation_type::all);
    io.poll();
}

}  // namespace
}  // namespace vz::rt::detail
