#pragma once
// The init step: prepares the machine for Nix after boot (the unmount
// dissenter, nix.conf, the certificate bundle, the store mount, the wait for a
// listable store and the socket links), phase by phase.

#include "certs/certs.hpp"
#include "command/init/init_args.hpp"
#include "config/daemon_config.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "volumes/dissenter/dissenter.hpp"
#include "volumes/volumes.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vz::command {

// Where the step reads and writes; the defaults are the system's paths.
struct InitPaths {
    std::filesystem::path nix_conf_dir;
    std::filesystem::path certificate_bundle;
    std::filesystem::path lock_dir;  // where the writers of the two take turns
    std::string store;  // the mount point checked, and listed when root
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> socket_links;  // link, target
    certs::TrustStore trust_store;
    std::filesystem::path open_program;  // shows the Full Disk Access settings

    static InitPaths defaults();
};

class InitCommand {
public:
    // With the platform's volume source and dissenter.
    InitCommand(config::DaemonConfig config, orlimar_ivs::Recorder recorder, InitArgs args);
    InitCommand(config::DaemonConfig config, orlimar_ivs::Recorder recorder, InitArgs args,
                volumes::Volumes volumes, std::unique_ptr<volumes::dissenter::Dissenter> dissenter,
                InitPaths paths);

    // Runs the phases up to the stop-after phase; with keep-mounted (and
    // not stopping after "mount") then waits for SIGINT or SIGTERM.
    boost::asio::awaitable<void> execute();

    // The volume source, handed on to garbage collection after the step.
    volumes::Volumes take_volumes();

    std::string debug_args() const;

private:
    config::DaemonConfig config_;
    orlimar_ivs::Recorder recorder_;
    std::optional<volumes::Volumes> volumes_;
    std::unique_ptr<volumes::dissenter::Dissenter> dissenter_;
    InitArgs args_;
    InitPaths paths_;
};

// Returns once `store` can be listed; on the first failure shows the Full
// Disk Access settings through `open_program`. Never fails.
boost::asio::awaitable<void> wait_for_writable_nix_store(std::filesystem::path store,
                                                         std::filesystem::path open_program);

}  // namespace vz::command
