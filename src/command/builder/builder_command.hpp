#pragma once
// `veltrane-zivi builder`: run by Nix as an external builder, once per Linux
// build. Asks the daemon for the guest kernel and initrd, then boots the
// build's virtual machine and ends with the build's exit status.

#include "command/builder/builder_args.hpp"
#include "config/daemon_inner_config.hpp"
#include "error/error.hpp"
#include "platform/builder_vm/run_builder_vm.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vz::command::builder {

struct BuilderCommandPlaces {
    std::filesystem::path daemon_socket;
    platform::builder_vm::RunnerHost vm;
};

// The exit status is 1 for a refusal, else the virtual machine's. Failures
// before the machine starts are thrown as error reports.
boost::asio::awaitable<ExitStatus> run(config::BuilderConfig config, Builder args, BuilderCommandPlaces places);
// The same with the daemon's socket and this machine's fixed places.
boost::asio::awaitable<ExitStatus> run(config::BuilderConfig config, Builder args);

}  // namespace vz::command::builder
