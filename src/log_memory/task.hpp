#pragma once
// The recent-events task: copies every event of the daemon's event broadcast
// into the recent-events memory.

#include "log_memory/bounded_deque.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation_token.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace vz::log_memory {

using Memory = std::shared_ptr<SharedBoundedVecDeque>;

class Task {
public:
    Task(rt::BroadcastReceiver<shared::ResponseEvents> receiver, rt::CancellationToken token, Memory memory)
        : receiver_(std::move(receiver)), token_(std::move(token)), memory_(std::move(memory)) {}

    // Runs until the token fires (returns) or the broadcast closes (throws a
    // report caused by the closed error). Events lost to lagging are counted
    // in a WARN line and the copying goes on.
    boost::asio::awaitable<void> execute() &&;

private:
    rt::BroadcastReceiver<shared::ResponseEvents> receiver_;
    rt::CancellationToken token_;
    Memory memory_;
};

// An empty memory of SharedBoundedVecDeque::kCapacity events and the task that fills it
// from `receiver` (the daemon's start-up subscribes it right after creating
// the broadcast).
std::pair<Memory, Task> create(rt::BroadcastReceiver<shared::ResponseEvents> receiver, rt::CancellationToken token);

}  // namespace vz::log_memory
