#pragma once
// A seccomp program that a child installs on itself just before exec.

#include <linux/filter.h>

#include <vector>

namespace vz::process {

struct SyscallFilter {
    // A classic BPF program over `struct seccomp_data`, ending in a return.
    std::vector<sock_filter> program;
};

}  // namespace vz::process
