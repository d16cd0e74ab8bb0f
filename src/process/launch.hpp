#pragma once
// Fork and exec with everything prepared in the parent: the forked child of a
// multi-threaded process only makes async-signal-safe system calls and never
// allocates. Internal to the process module.

#include <linux/filter.h>
#include <sys/types.h>

#include <variant>

namespace vz::process::detail {

struct LaunchPlan {
    const char* program = nullptr;          // path handed to execve
    char* const* argv = nullptr;            // NULL-terminated
    char* const* envp = nullptr;            // NULL-terminated
    char* listen_pid_digits = nullptr;      // when set: room for the child's pid in decimal and a NUL
    int stdio[3] = {-1, -1, -1};            // descriptors for 0, 1, 2; -1 leaves it as inherited
    int descriptor3 = -1;                   // becomes descriptor 3 without close-on-exec; -1 for none
    const char* working_directory = nullptr;  // nullptr keeps the parent's
    pid_t end_with_parent = 0;              // when set: the parent's pid; the child gets SIGKILL when
                                            // the forking thread ends, and ends at once if it already has
    const sock_fprog* syscall_filter = nullptr;  // when set: installed with no_new_privs just before exec
    bool own_process_group = false;         // the child leads a new process group
};

// Every descriptor of the plan must be 4 or above, so that placing one onto
// 0..3 never overwrites another.
inline constexpr int lowest_plan_descriptor = 4;

enum class LaunchStep : int {
    descriptors,
    process_group,
    working_directory,
    parent_death_signal,
    syscall_filter,
    exec
};

struct LaunchFailure {
    LaunchStep step;
    int error;  // errno in the child
};

// Starts the child. Returns its pid, or how its preparation failed (the child
// has then been reaped). A parent-side failure throws a report caused by its
// errno (a std::system_error).
std::variant<pid_t, LaunchFailure> launch(const LaunchPlan& plan);

}  // namespace vz::process::detail
