#pragma once
// What the builder's virtual machine may do to the host through the
// directories it shares. QEMU runs as root and passes the guest's file
// operations through, so a build in the guest could otherwise leave a
// set-user-ID program owned by root, a device node or a file capability in
// the host's store.

#include "process/syscall_filter.hpp"

#include <memory>

namespace vz::platform::builder_vm {

// A system call filter for QEMU: setting the set-user-ID or set-group-ID bit
// (by chmod, mkdir, creating open or mknod), changing a file's owner, making a
// character or block device fail with EPERM; setting extended attributes
// fails with ENOTSUP, as on a file system without them. openat2 and
// io_uring_setup, whose arguments the filter cannot read, and calls newer
// than the filter fail with ENOSYS, so callers fall back to calls it can
// read. Everything else, plain modes such as an executable's included,
// passes. A call of another architecture ends the process.
std::shared_ptr<const process::SyscallFilter> share_guard();

}  // namespace vz::platform::builder_vm
