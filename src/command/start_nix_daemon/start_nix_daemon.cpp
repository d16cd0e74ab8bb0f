#include "command/start_nix_daemon/start_nix_daemon.hpp"

#include "api/http/routes/uds_worker.hpp"
#include "api/http/server_state.hpp"
#include "api/logger/logger.hpp"
#include "auth/worker/worker.hpp"
#include "command/init/init_command.hpp"
#include "command/start_nix_daemon/branches.hpp"
#include "command/start_nix_daemon/instance_lock.hpp"
#include "command/start_nix_daemon/nix_daemon_greeting.hpp"
#include "command/start_nix_daemon/nix_daemon_supervisor.hpp"
#include "command/start_nix_daemon/open_files_limit.hpp"
#include "config_broker/config_broker.hpp"
#include "gc/garbage_collector.hpp"
#include "locks/lock_directory.hpp"
#include "log_memory/bounded_deque.hpp"
#include "logging/target.hpp"
#include "nix_conf/config_writer.hpp"
#include "platform/keychain_store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/time.hpp"
#include "runtime/with_context.hpp"
#include "socket_activation/sockets.hpp"
#include "util/atomic_file.hpp"
#include "version_check/version_check.hpp"
#include "wait/conf_watcher.hpp"
#include "wait/wait.hpp"

#include <signal.h>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::start_nix_daemon"};

constexpr std::size_t kEventCapacity = 50;
// How long the stop waits for the API's requests under way to be answered
// and their replies written: the worker's file steps for a log-in or
// log-out, not the service.
constexpr std::chrono::seconds kRequestsGrace{5};

BranchEnd take_end(auto& selected) {
    return std::visit([](auto& end) -> BranchEnd { return std::move(end); }, selected.variant());
}

// The name of the first signal to arrive before `set_up_over` fires. Once it
// has fired this never ends: the supervision wait has listeners of its own,
// which see that signal too.
boost::asio::awaitable<std::string> signal_during_set_up(rt::SignalListener interrupt, rt::SignalListener terminate,
                                                         rt::CancellationToken set_up_over) {
    auto woke = co_await rt::select_biased(interrupt.recv(), terminate.recv(), set_up_over.cancelled());
    if (set_up_over.is_cancelled()) {
        const rt::CancellationToken never;
        co_await never.cancelled();
    }
    co_return woke.index() == 0 ? "Interrupt" : "Terminate";
}

// Removes the temporary files that writers stopped half way (a crash, a
// power cut) left in `directories`; one may hold a secret. Only this daemon
// writes there, and none of its writers runs yet. Failing to is no reason not
// to start.
boost::asio::awaitable<void> remove_leftovers(std::vector<std::filesystem::path> directories) {
    try {
        co_await rt::spawn_blocking("remove leftovers", [directories] {
            for (const auto& directory : directories) remove_atomic_leftovers(directory);
        });
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.alternate())}, "Failed to remove leftover temporary files");
    }
}

boost::asio::awaitable<void> set_up_and_supervise(DaemonArgs args, orlimar_ivs::Recorder recorder,
                                                  std::shared_ptr<const state::VnixdStateInner> state,
                                                  rt::SignalListener interrupt, rt::SignalListener terminate,
                                                  rt::CancellationToken set_up_over) {
    // Held until the daemon ends: a second daemon refuses to start.
    const std::filesystem::path lock_dir(locks::kLockDirectory);
    const UniqueFd instance = lock_daemon_instance(lock_dir);
    InitCommand init(state->config().clone(), recorder, InitArgs{});
    co_await init.execute();
    // Only now: on a machine that has just booted, the init step mounted the
    // volume the state directory lives on.
    co_await state->ensure_state_dir();
    co_await remove_leftovers({state->state_dir(), std::filesystem::path(platform::default_keychain_directory)});

    kLog.debug("Waiting for the Nix daemon to be available on disk in {}", args.nix_bin.string());
    co_await rt::with_context("Waiting for the nix-daemon to appear", wait::wait(args.nix_bin / "nix-daemon"));

    co_await recorder.record("starting_nix_daemon", std::nullopt);
    co_await recorder.flush_now();

    const auto socket_paths = socket_activation::SocketPaths::defaults();
    auto sockets = with_context("Loading sockets from the init daemon",
                                [&] { return socket_activation::get_sockets(recorder, socket_paths); });

    rt::CancellationToken token;

    // What root's and the daemon's requests ask of the broker and of the
    // Nix daemon's supervisor is done before what users' ask.
    auto [auth_status_tx, auth_status_rx] = rt::channel<auth::AuthStatus>(1, rt::Order::root_first);
    auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(1, rt::Order::root_first);

    auto config_watcher = rt::spawn("config-watcher", wait::watch_conf_for_changes(reload_tx, token));
    auto [auth_context, auth_worker] =
        co_await auth::create_auth_context(args.endpoints, recorder, state, std::move(auth_status_tx), token);

    nix_conf::ConfigWriter writer(state->config().clone(), std::string(nix_conf::kNixConfDir), lock_dir, recorder,
                                  auth_context);
    co_await rt::with_context("failed to ensure nix.conf", writer.write_once());
    config_broker::ConfigBroker broker{std::move(writer), recorder, std::move(auth_status_rx), reload_tx};
    // A user's change the broker holds back may yet undo what is on disk: a
    // restart compares what nix-daemon reads once it has landed.
    ReloadPacing pacing;
    pacing.held_back = [pending = broker.users_write_pending] {
        return config_broker::UsersWritePending::lowered(pending);
    };

    // The logger stores every event in the recent-events memory itself and
    // broadcasts it to the live /events subscribers.
    auto event_tx = rt::broadcast<shared::ResponseEvents>(kEventCapacity).first;
    auto memory = std::make_shared<log_memory::SharedBoundedVecDeque>();
    auto uds_log_worker = rt::spawn("uds-log-worker", api::logger::start_uds_log_worker(
                                                          std::move(sockets.log), token, {event_tx, memory}));

    auto version_check = std::make_shared<VersionCheck>(args.endpoints.install_veltrane_systems_addr);
    auto api_replies = std::make_shared<api::http::RepliesOwed>();
    auto uds_client_worker = api::http::start_uds_worker(
        std::move(sockets.http),
        api::http::UdsServerState{args.endpoints.tarnwick_api_addr, std::move(event_tx), auth_context, recorder, state,
                                  token, memory, version_check, args.nix_bin},
        api_replies);

    const NixDaemonProgram program{args.nix_bin, socket_paths.log,
                                   NixDaemonInputs{std::filesystem::path(nix_conf::kNixConfDir) / "nix.conf"}};
    auto nix_daemon_socket_path = bound_path(sockets.nix_daemon.get());
    NixDaemonSocket nix_daemon_socket{std::move(sockets.nix_daemon), std::move(nix_daemon_socket_path),
                                      sockets.nix_daemon_bound_here};
    set_up_over.cancel();
    auto selected = co_await rt::select_fair(
        signal_branch("Interrupt", interrupt.recv()),
        signal_branch("Terminate", terminate.recv()),
        result_branch(supervise_nix_daemon(program, std::move(nix_daemon_socket), reload_rx, token, {},
                                                 std::move(pacing))),
        result_branch(heartbeat(recorder, token)),
        task_branch("uds worker", std::move(uds_client_worker)),
        job_branch("Garbage collection", gc::garbage_collection_process(args.nix_bin, recorder, state->config(),
                                                                        init.take_volumes(), token)),
        task_branch("auth worker", std::move(auth_worker)),
        task_branch("uds log worker", std::move(uds_log_worker)),
        job_branch("Version check", version_check->execute(token)),
        job_branch("Config broker", config_broker::ConfigBroker::execute(std::move(broker), token)),
        task_branch("config watcher", std::move(config_watcher)));

    BranchEnd end = take_end(selected);
    if (!end.message.empty()) kLog.debug("{}", end.message);
    // Every request the API has read gets a reply that says what came of
    // it, which the next start keeps to: those read from now on, and the
    // log-ins and log-outs the worker has not taken, that they were not
    // carried out. Both are settled before the token ends the worker.
    const auto answered_by = rt::Clock::now() + kRequestsGrace;
    api_replies->stop();
    auth_context.stop_taking_requests();
    token.cancel();
    co_await api_replies->finish(answered_by);
    // A login change the worker has recorded is carried to its end before
    // the daemon ends, within the same bound; one cut short there is
    // finished by the next start, as its answer said.
    if (!co_await auth_context.login_changes_ended_by(answered_by))
        kLog.warn("Stopping with a login change under way; the next start finishes it");
    co_await recorder.record("nix_daemon_result", nix_daemon_result_properties(end.result));
    finish(std::move(end.result));
}

boost::asio::awaitable<void> start_nix_daemon_interior(DaemonArgs args, orlimar_ivs::Recorder recorder,
                                                       std::shared_ptr<const state::VnixdStateInner> state) {
    auto span = kLog.info_span("start_nix_daemon_interior");
    auto entered = span.enter();

    // Listening from the start: a signal during the set-up steps ends them
    // at their next wait, a clean stop, instead of ending the process
    // unrecorded or only once nix-daemon has been started. Listeners of the
    // same signal each see every delivery, so the supervision wait's own
    // pair still has a signal that came as the set-up ended.
    rt::SignalListener interrupt({SIGINT});
    rt::SignalListener terminate({SIGTERM});
    rt::CancellationToken set_up_over;
    auto ended = co_await rt::select_biased(
        signal_during_set_up(rt::SignalListener({SIGINT}), rt::SignalListener({SIGTERM}), set_up_over),
        set_up_and_supervise(std::move(args), std::move(recorder), std::move(state), std::move(interrupt),
                             std::move(terminate), set_up_over));
    if (ended.index() == 0) kLog.debug("Shutting down on {}", ended.get<0>());
}

}  // namespace

boost::asio::awaitable<void> start_nix_daemon(DaemonArgs args, orlimar_ivs::Recorder recorder,
                                              std::shared_ptr<const state::VnixdStateInner> state) {
    auto span = kLog.info_span("start_nix_daemon");
    auto entered = span.enter();
    // Before anything that opens descriptors or learns how many it may.
    raise_open_files_limit();
    std::optional<Error> failure;
    try {
        co_await start_nix_daemon_interior(std::move(args), recorder, std::move(state));
    } catch (...) {
        failure = current_error();
    }
    if (failure) kLog.error({log::field("e", failure->alternate())}, "The daemon is ending on a failure");
    orlimar_ivs::Json properties = orlimar_ivs::Json::object();
    properties["success"] = !failure;
    if (failure) properties["exit_message"] = failure->debug();
    co_await recorder.record("exit", std::move(properties));
    if (failure) throw std::move(*failure);
}

}  // namespace vz::command
