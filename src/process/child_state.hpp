#pragma once
// The parts of a Child handle. Internal to the process module.

#include "process/exit_status.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace vz::process::detail {

struct ChildState {
    using Pipe = boost::asio::posix::stream_descriptor;

    std::string program;  // for error messages
    pid_t pid = -1;
    Pipe pidfd;           // readable once the child has ended
    std::optional<Pipe> stdin_pipe;
    std::optional<Pipe> stdout_pipe;
    std::optional<Pipe> stderr_pipe;
    bool kill_on_drop = false;
    bool own_process_group = false;  // the child leads a group of its own
    // Let go once the child has been reaped.
    std::shared_ptr<const void> held_until_ended;
    std::optional<ExitStatus> status;  // set once reaped

    ChildState(std::string program, pid_t pid, Pipe pidfd, bool kill_on_drop)
        : program(std::move(program)), pid(pid), pidfd(std::move(pidfd)), kill_on_drop(kill_on_drop) {}
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;
    // Applies kill-on-drop and hands a running child to a background reaper,
    // which lets go of what is held until it ends.
    ~ChildState();
};

}  // namespace vz::process::detail
