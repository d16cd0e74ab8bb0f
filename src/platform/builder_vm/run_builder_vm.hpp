#pragma once
// The virtual-machine runner of the Linux builder: boots the build's guest
// with QEMU (standing in for the Virtualization framework), gives it the
// console, the build directory and the Nix store, and answers with the exit
// status the builder ends with once the guest has stopped.

#include "platform/builder_vm/vm_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vz::platform::builder_vm {

struct RunnerHost {
    VmHost vm;
    // Looked up on PATH.
    std::filesystem::path qemu{"qemu-system-x86_64"};
    // KVM is used when this device can be opened, TCG otherwise.
    std::filesystem::path kvm_device{"/dev/kvm"};
};

// Prints "Started VM" once QEMU reports the machine running; every failure is
// printed on standard output and answered with 255. The terminal is back in
// its old settings when this returns, also after SIGINT, SIGTERM or SIGHUP
// (which stop the machine).
boost::asio::awaitable<int> run_builder_vm(VmRequest request, RunnerHost host);
// The same on this machine's fixed places.
boost::asio::awaitable<int> run_builder_vm(VmRequest request);

}  // namespace vz::platform::builder_vm
