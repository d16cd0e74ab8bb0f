#include "command/start_nix_daemon/start_nix_daemon.hpp"

#include "api/http/server_state.hpp"
#include "api/http/uds_worker.hpp"
#include "api/logger/logger.hpp"
#include "auth/worker.hpp"
#include "command/init/init_command.hpp"
#include "command/start_nix_daemon/branches.hpp"
#include "command/start_nix_daemon/nix_daemon_supervisor.hpp"
#include "config_broker/config_broker.hpp"
#include "gc/garbage_collector.hpp"
#include "log_memory/bounded_deque.hpp"
#include "logging/target.hpp"
#include "nix_conf/config_writer.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "socket_activation/sockets.hpp"
#include "version_check/version_check.hpp"
#include "wait/conf_watcher.hpp"
#include "wait/wait.hpp"

#include <signal.h>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::start_nix_daemon"};

// Telemetry events and branch names. GCC 12 mishandles temporaries made
// inside a co_await statement (string literals, arguments by value): awaited
// calls get named constants and named awaitables here.
constexpr char kStartingNixDaemon[] = "starting_nix_daemon";
constexpr char kNixDaemonResult[] = "nix_daemon_result";
constexpr char kExit[] = "exit";
constexpr char kInterrupt[] = "Interrupt";
constexpr char kTerminate[] = "Terminate";
constexpr char kUdsWorker[] = "uds worker";
constexpr char kGarbageCollection[] = "Garbage collection";
constexpr char kAuthWorker[] = "auth worker";
constexpr char kUdsLogWorker[] = "uds log worker";
constexpr char kVersionCheck[] = "Version check";
constexpr char kConfigBroker[] = "Config broker";
constexpr char kConfigWatcher[] = "config watcher";
constexpr std::size_t kEventCapacity = 50;

BranchEnd take_end(auto& selected) {
    return std::visit([](auto& end) -> BranchEnd { return std::move(end); }, selected.variant());
}

boost::asio::awaitable<void> start_nix_daemon_interior(Args args, orlimar_ivs::Recorder recorder,
                                                       std::shared_ptr<const state::VnixdStateInner> state) {
    auto span = kLog.info_span("start_nix_daemon_interior");
    auto entered = span.enter();

    // Listening from the start: a signal during the set-up steps ends the
    // wait as soon as it begins, instead of ending the process unrecorded.
    rt::SignalListener interrupt({SIGINT});
    rt::SignalListener terminate({SIGTERM});

    InitCommand init(state->config().clone(), recorder, InitArgs{});
    co_await init.execute();
    // Only now: on a machine that has just booted, the init step mounted the
    // volume the state directory lives on.
    co_await state->ensure_state_dir();

    kLog.debug("Waiting for the Nix daemon to be available on disk in {}", args.nix_bin.string());
    // A signal while nix-daemon has yet to appear is a clean stop.
    std::optional<Error> wait_failure;
    try {
        auto waited =
            co_await rt::select_biased(wait::wait(args.nix_bin / "nix-daemon"), interrupt.recv(), terminate.recv());
        if (waited.index() != 0) {
            kLog.debug("Shutting down on {}", waited.index() == 1 ? kInterrupt : kTerminate);
            co_return;
        }
    } catch (...) {
        wait_failure = current_error().context("Waiting for the nix-daemon to appear");
    }
    if (wait_failure) throw std::move(*wait_failure);

    co_await recorder.record(kStartingNixDaemon, std::nullopt);
    co_await recorder.flush_now();

    const auto socket_paths = socket_activation::SocketPaths::defaults();
    auto sockets = with_context("Loading sockets from the init daemon",
                                [&] { return socket_activation::get_sockets(recorder, socket_paths); });

    rt::CancellationToken token;

    auto [auth_status_tx, auth_status_rx] = rt::channel<auth::AuthStatus>(1);
    auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(1);

    auto config_watcher = rt::spawn("config-watcher", wait::watch_conf_for_changes(reload_tx, token));
    auto creating_auth = auth::create_auth_context(args.endpoints, recorder, state, std::move(auth_status_tx), token);
    auto [auth_context, auth_worker] = co_await std::move(creating_auth);

    nix_conf::ConfigWriter writer(state->config().clone(), std::string(nix_conf::kNixConfDir), recorder, auth_context);
    std::optional<Error> write_failure;
    try {
        co_await writer.write_once();
    } catch (...) {
        write_failure = current_error().context("failed to ensure nix.conf");
    }
    if (write_failure) throw std::move(*write_failure);
    config_broker::ConfigBroker broker{std::move(writer), recorder, std::move(auth_status_rx), reload_tx};

    // The logger stores every event in the recent-events memory itself and
    // broadcasts it to the live /events subscribers.
    auto event_tx = rt::broadcast<shared::ResponseEvents>(kEventCapacity).first;
    auto memory = std::make_shared<log_memory::SharedBoundedVecDeque>();
    auto uds_log_worker = rt::spawn("uds-log-worker", api::logger::start_uds_log_worker(
                                                          std::move(sockets.log), token, {event_tx, memory}));

    auto version_check = std::make_shared<VersionCheck>(args.endpoints.install_veltrane_systems_addr);
    auto uds_client_worker = api::http::start_uds_worker(
        std::move(sockets.http),
        api::http::UdsServerState{args.endpoints.tarnwick_api_addr, std::move(event_tx), auth_context, recorder, state,
                                  token, memory, version_check, args.nix_bin});

    // The eleven branches, built as named locals: GCC 12 mishandles
    // temporaries made inside a co_await statement.
    const NixDaemonProgram program{args.nix_bin, socket_paths.log};
    auto branch_interrupt = signal_branch(kInterrupt, interrupt.recv());
    auto branch_terminate = signal_branch(kTerminate, terminate.recv());
    auto branch_supervisor = result_branch(supervise_nix_daemon(program, sockets.nix_daemon, reload_rx, token));
    auto branch_heartbeat = result_branch(heartbeat(recorder, token));
    auto branch_uds_worker = task_branch(kUdsWorker, std::move(uds_client_worker));
    auto branch_gc = job_branch(
        kGarbageCollection, gc::garbage_collection_process(args.nix_bin, recorder, state->config(), init.take_volumes(), token));
    auto branch_auth_worker = task_branch(kAuthWorker, std::move(auth_worker));
    auto branch_uds_log_worker = task_branch(kUdsLogWorker, std::move(uds_log_worker));
    auto branch_version_check = job_branch(kVersionCheck, version_check->execute(token));
    auto branch_config_broker = job_branch(kConfigBroker, config_broker::ConfigBroker::execute(std::move(broker), token));
    auto branch_config_watcher = task_branch(kConfigWatcher, std::move(config_watcher));
    auto selected = co_await rt::select_fair(
        std::move(branch_interrupt), std::move(branch_terminate), std::move(branch_supervisor),
        std::move(branch_heartbeat), std::move(branch_uds_worker), std::move(branch_gc), std::move(branch_auth_worker),
        std::move(branch_uds_log_worker), std::move(branch_version_check),
        std::move(branch_config_broker), std::move(branch_config_watcher));

    BranchEnd end = take_end(selected);
    if (!end.message.empty()) kLog.debug("{}", end.message);
    token.cancel();
    auto recording = recorder.record(kNixDaemonResult, nix_daemon_result_properties(end.result));
    co_await std::move(recording);
    finish(std::move(end.result));
}

}  // namespace

boost::asio::awaitable<void> start_nix_daemon(Args args, orlimar_ivs::Recorder recorder,
                                              std::shared_ptr<const state::VnixdStateInner> state) {
    auto span = kLog.info_span("start_nix_daemon");
    auto entered = span.enter();
    std::optional<Error> failure;
    try {
        auto interior = start_nix_daemon_interior(std::move(args), recorder, std::move(state));
        co_await std::move(interior);
    } catch (...) {
        failure = current_error();
    }
    orlimar_ivs::Json properties = orlimar_ivs::Json::object();
    properties["success"] = !failure;
    if (failure) properties["exit_message"] = failure->debug();
    auto recording = recorder.record(kExit, std::move(properties));
    co_await std::move(recording);
    if (failure) throw std::move(*failure);
}

}  // namespace vz::command
