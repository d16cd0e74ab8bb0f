/*
 * Picks the branch for the parsed subcommand, runs it to its end and turns the result into an exit
 * status. The checks in task_cmd go one variant alternative at a time, and a branch may move out
 * of args, so nothing after it should read them. The daemon, init and builder go through helpers
 * that first load configuration; the other branches call their command directly. Commands that
 * return no status count as success once they finish, and an exception from a command passes on to
 * the caller. Only the daemon branch receives the tracing state.
 */
#include "main/dispatch.hpp"

#include "command/auth/auth.hpp"
#include "command/auth/login.hpp"
#include "command/builder/builder_command.hpp"
#include "command/bug/bug.hpp"
#include "command/completion/completion.hpp"
#include "command/fix/hashes/events.hpp"
#include "command/fix/hashes/hashes.hpp"
#include "command/init/init_command.hpp"
#include "command/start_nix_daemon/start_nix_daemon.hpp"
#include "command/upgrade/upgrade.hpp"
#include "command/status/status.hpp"
#include "command/version/version.hpp"
#include "config/daemon_config.hpp"
#include "logging/target.hpp"
#include "main/command_line.hpp"
#include "state/vnixd_state.hpp"
#include "version_check/version_check.hpp"
#include "vnixd_client/version_nag.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string_view>

#include <unistd.h>

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi"};

// The daemon and `init` own the machine's Nix set-up: root's alone. Said
// before anything of root's is touched.
void require_root(std::string_view what) {
    // The effective user id decides, so a run under sudo passes although another user started it.
    if (::geteuid() != 0) throw Error(fmt::format("{} requires root privileges. Try running again with sudo.", what));
}

boost::asio::awaitable<ExitStatus> run_daemon(Args args, orlimar_ivs::Recorder recorder,
                                              state::TracingState tracing) {
    require_root("Running the daemon");
    auto config = co_await config::DaemonConfig::load(args.config_file, args.endpoints, recorder);
    // Shared because the daemon state is handed a pointer too; the use count further down then
    // tells whether this function is the last owner.
    auto shared_tracing = std::make_shared<state::TracingState>(std::move(tracing));
    auto daemon_state = co_await state::VnixdStateInner::create(std::move(config), args.endpoints, shared_tracing);

    // C++ allows no co_await inside a catch handler, so the error is kept here, the shutdown
    // follows the block on both paths, and the error is thrown again last.
    std::optional<Error> failure;
    try {
        // The endpoints are moved out only now, since the config load and the state creation above
        // both read them.
        co_await command::start_nix_daemon({std::move(args.nix_bin), std::move(args.endpoints)}, recorder,
                                           std::move(daemon_state));
    } catch (...) {
        failure = current_error();
    }

    // The controller is shut down only when nothing else (a task still
    // holding the daemon state) shares it any more; its own failure is not
    // the daemon's.
    if (shared_tracing.use_count() == 1) {
        try {
            co_await std::move(*shared_tracing).shutdown();
        } catch (...) {
            kLog.warn({log::field("e", current_error().display())}, "Shutting down the log-filter controller failed");
        }
    }
    if (failure) throw std::move(*failure);
    co_return ExitStatus::success();
}

boost::asio::awaitable<ExitStatus> run_init(Args args, orlimar_ivs::Recorder recorder) {
    require_root("Setting up Nix");
    auto config = co_await config::DaemonConfig::load(args.config_file, args.endpoints, recorder);
    // Only args.command is moved from, after the load has read the other fields. std::get would
    // throw on another alternative, which the caller's check rules out.
    command::InitCommand init(std::move(config), std::move(recorder), std::get<InitArgs>(std::move(args.command)));
    co_await init.execute();
    co_return ExitStatus::success();
}

boost::asio::awaitable<ExitStatus> run_builder(Args args) {
    const auto path = config::DaemonConfig::config_path(args.config_file);
    config::DaemonInnerConfig config;
    // Without a config path the default-constructed configuration stands, so the builder command
    // needs no file.
    if (path) config = co_await config::load_no_side_effects(*path);
    co_return co_await command::builder::run(config.builder, std::get<Builder>(std::move(args.command)));
}

}  // namespace

boost::asio::awaitable<ExitStatus> task_cmd(Args args, orlimar_ivs::Recorder recorder,
                                            state::TracingState tracing) {
    auto entered = kLog.info_span("task_cmd").enter();
    if (runs_version_nag(args.command)) {
        // Runs ahead of the branches, so also ahead of their root checks, and an exception from it
        // would keep the subcommand from running. The NixOS test is passed as a callable, left for
        // version_nag to call.
        co_await version_nag([] { return maybe_running_on_nixos(); });
    }
    if (std::holds_alternative<DaemonCommand>(args.command)) {
        co_return co_await run_daemon(std::move(args), std::move(recorder), std::move(tracing));
    }
    if (std::holds_alternative<InitArgs>(args.command)) {
        co_return co_await run_init(std::move(args), std::move(recorder));
    }
    if (std::holds_alternative<Upgrade>(args.command)) {
        co_return co_await command::upgrade::upgrade(std::get<Upgrade>(std::move(args.command)),
                                                     std::move(recorder), args.endpoints,
                                                     command::upgrade::Site::system());
    }
    // The pointer looks into args, which lives in this coroutine's frame and so stays valid across
    // the co_await.
    if (auto* auth = std::get_if<AuthCommand>(&args.command)) {
        co_await command::execute_auth(std::move(*auth), args.endpoints, args.nix_bin, std::move(recorder));
        co_return ExitStatus::success();
    }
    if (std::holds_alternative<StatusCommand>(args.command)) {
        co_await command::status(args.nix_bin);
        co_return ExitStatus::success();
    }
    if (auto* login = std::get_if<LoginSubcommand>(&args.command)) {
        co_await command::login(std::move(*login), args.endpoints.tarnwick_frontend_addr, args.nix_bin,
                                std::move(recorder));
        co_return ExitStatus::success();
    }
    if (std::holds_alternative<VersionCommand>(args.command)) {
        co_await command::version(args.endpoints.install_veltrane_systems_addr);
        co_return ExitStatus::success();
    }
    if (auto* fix = std::get_if<FixCommand>(&args.command)) {
        co_return co_await command::fix_hashes::fix_hashes(
            fix->hashes, std::filesystem::path(command::fix_hashes::kDaemonSocketLink));
    }
    if (std::holds_alternative<Builder>(args.command)) {
        co_return co_await run_builder(std::move(args));
    }
    if (auto* report = std::get_if<Bug>(&args.command)) {
        co_return co_await command::bug::bug(std::move(*report), std::move(recorder));
    }
    // The last subcommand left, whose scripts describe a fresh definition of
    // this command line.
    CommandLine definition;
    // std::get throws std::bad_variant_access for any other alternative, so a new subcommand needs
    // its own branch above.
    co_return co_await command::completion::run(std::get<Completion>(args.command).shell,
                                                definition.app_with_defaults());
}

}  // namespace vz
