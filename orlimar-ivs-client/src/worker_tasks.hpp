#pragma once
// The join handles a Worker owns.

#include <variant>

#include "orlimar_ivs/worker.hpp"
#include "unsent_tally.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"

namespace orlimar_ivs::detail {

struct WorkerTasks {
    vz::rt::JoinHandle<void> collator_task;
    vz::rt::JoinHandle<void> submitter_task;
    vz::rt::JoinHandle<void> configuration_proxy_task;
    // Closed when the last recorder is gone.
    vz::rt::OneshotReceiver<std::monostate> recorders_gone;
    UnsentTally unsent;
};

}  // namespace orlimar_ivs::detail
