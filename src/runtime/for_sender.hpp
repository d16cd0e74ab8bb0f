#pragma once
// Carrying out an item another task sent over a channel for whom its sender
// worked: a user's request passed to one of the daemon's tasks stays that
// user's there.

#include "logging/task_context.hpp"
#include "runtime/channel.hpp"

namespace vz::rt {

// Makes the current task work for the user `item`'s sender worked for (none:
// root or the daemon) while the guard lives: what carrying the item out logs,
// records as telemetry and sends counts as theirs.
template <class T>
[[nodiscard]] log::PeerScope work_for_sender(const Received<T>& item) {
    return log::PeerScope(item.peer);
}

}  // namespace vz::rt
