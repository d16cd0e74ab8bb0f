#pragma once
// The `daemon` subcommand: prepares the machine, waits for nix-daemon on
// disk, takes the sockets, starts the daemon's tasks and supervises
// nix-daemon until a signal arrives or a task ends.

#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "state/vnixd_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace vz::command {

// What the daemon takes from the command line.
struct DaemonArgs {
    std::filesystem::path nix_bin;
    ServiceEndpoints endpoints;
};

// Records "exit" with the outcome, then returns it (throws the error report).
boost::asio::awaitable<void> start_nix_daemon(DaemonArgs args, orlimar_ivs::Recorder recorder,
                                              std::shared_ptr<const state::VnixdStateInner> state);

}  // namespace vz::command
