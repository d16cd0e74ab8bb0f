#pragma once
// The join handles a Worker owns.

#include "orlimar_ivs/worker.hpp"
#include "runtime/spawn.hpp"

namespace orlimar_ivs::detail {

struct WorkerTasks {
    vz::rt::JoinHandle<void> collator_task;
    vz::rt::JoinHandle<void> submitter_task;
    vz::rt::JoinHandle<void> configuration_proxy_task;
};

}  // namespace orlimar_ivs::detail
