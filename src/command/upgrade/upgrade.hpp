#pragma once
// `veltrane-zivi upgrade`: moves the machine to a release of the daemon and of
// Nix, then restarts the service.

#include "command/upgrade/upgrade_args.hpp"
#include "config/service_endpoints.hpp"
#include "error/error.hpp"

#include <orlimar_ivs/recorder.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vz::command::upgrade {

// The machine's fixed places the command works on.
struct Site {
    // The daemon's API socket, asked for the login state.
    std::filesystem::path daemon_socket;
    std::filesystem::path installed_daemon;
    // Where upgrades take turns on the installed executable.
    std::filesystem::path lock_dir;
    // Restarts the service (launchctl on macOS, its stand-in here).
    std::filesystem::path launchctl;

    static Site system();
};

boost::asio::awaitable<ExitStatus> upgrade(Upgrade options, orlimar_ivs::Recorder recorder,
                                           ServiceEndpoints endpoints, Site site);

}  // namespace vz::command::upgrade
