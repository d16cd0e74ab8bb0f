#include "command/start_nix_daemon/nix_daemon_supervisor.hpp"

#include "command/start_nix_daemon/nix_daemon_greeting.hpp"

#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "process/command.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/work_for.hpp"
#include "error/os_error.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>

#include <cstring>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::start_nix_daemon"};
constexpr std::chrono::seconds kHeartbeatInterval{7200};

boost::asio::awaitable<Digest> digest_of(NixDaemonInputs inputs) {
    co_return co_await rt::spawn_blocking("read what nix-daemon reads", [inputs] { return inputs.digest(); });
}

// Lets the reloads that follow the one just taken less than `settle` apart
// join it, for `least_gap` at most.
boost::asio::awaitable<void> settle(
    rt::Receiver<ReloadRequest>& reload,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the supervisor's own receiver, raced in its select only
    ReloadPacing pacing) {
    const auto latest = pacing.clock.now() + pacing.least_gap;
    for (;;) {
        const auto quiet_until = std::min(pacing.clock.now() + pacing.settle, latest);
        auto woke = co_await rt::select_biased(pacing.clock.sleep_until(quiet_until), reload.recv_with_peer());
        if (woke.index() == 0 || !woke.get<1>()) co_return;
    }
}

// Whether what nix-daemon reads differs from `read_at_start` once the reloads
// have settled; says so when it does not.
boost::asio::awaitable<bool> changed_once_settled(
    rt::Receiver<ReloadRequest>& reload,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the supervisor's own receiver, which the run loop keeps beyond it
    ReloadPacing pacing, NixDaemonInputs inputs, Digest read_at_start) {
    co_await settle(reload, pacing);
    // A rewrite held back lands later, with a reload of its own: nix-daemon
    // would read what it writes, not what is there now.
    auto woke = co_await rt::select_biased(pacing.held_back(),
                                           pacing.clock.sleep_until(pacing.clock.now() + pacing.least_gap));
    if (woke.index() == 1 || woke.get<0>()) co_await settle(reload, pacing);
    if (co_await digest_of(std::move(inputs)) != read_at_start) co_return true;
    kLog.debug("What nix-daemon reads is as it was when it started; it is not restarted");
    co_return false;
}

// The reload that restarts the running nix-daemon: taken only once it may be
// replaced, settled (see ReloadPacing), and only when what nix-daemon reads
// differs from `read_at_start`; the reloads sent meanwhile wait in the
// channel. A closed channel restarts it as a reload would.
boost::asio::awaitable<std::optional<rt::Received<ReloadRequest>>> next_restart(
    rt::Receiver<ReloadRequest>& reload,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the supervisor's own receiver, raced in its select only
    std::filesystem::path socket_path, rt::Clock::time_point started, ReloadPacing pacing, NixDaemonInputs inputs,
    Digest read_at_start) {
    if (!co_await nix_daemon_answers(std::move(socket_path), pacing.serving_within))
        kLog.debug("nix-daemon did not answer on its socket; a reload may replace it");
    co_await pacing.clock.sleep_until(started + pacing.least_gap);
    for (;;) {
        auto request = co_await reload.recv_with_peer();
        if (!request) co_return request;
        // Settling and reading the settings are the work of whoever asked.
        if (co_await rt::work_for(request->peer, changed_once_settled(reload, pacing, inputs, read_at_start)))
            co_return request;
    }
}

// Takes the reloads waiting now: the nix-daemon started next reads what they
// changed.
void take_waiting(rt::Receiver<ReloadRequest>& reload) {
    while (reload.try_recv()) {
    }
}

// The running nix-daemon after a restart was asked for: retiring beside the
// next one on a socket of its own, or, when its socket cannot be replaced,
// nothing (the caller kills it).
std::optional<RetiringNixDaemon> step_aside(process::Child& child, NixDaemonSocket& socket) {
    if (!socket.replaceable || socket.path.empty()) return std::nullopt;
    try {
        auto replaced = replace_socket(socket);
        return RetiringNixDaemon{std::move(child), std::move(replaced.listener), std::move(replaced.private_path)};
    } catch (...) {
        kLog.warn({log::field("e", current_error().alternate())},
                  "Failed to give the next nix-daemon a socket of its own; the running one is killed");
        return std::nullopt;
    }
}

}  // namespace

std::chrono::milliseconds RestartBackoff::next(std::chrono::steady_clock::duration lifetime,
                                               std::chrono::milliseconds previous) const {
    if (lifetime >= quick_exit) return std::chrono::milliseconds::zero();
    if (previous <= std::chrono::milliseconds::zero()) return first;
    return std::min(previous * 2, longest);
}

process::Child spawn_nix_daemon(const NixDaemonProgram& program, UniqueFd socket,
                                const boost::asio::any_io_executor& executor) {
    kLog.debug("Preparing to spawn nix-daemon");
    process::Command command(program.nix_bin / "nix-daemon");
    command.arg("--option").arg("json-log-path").arg(program.json_log_path.string());
    command.kill_on_drop(true).end_with_parent(true).set_stdin(process::Stdio::null);
    command.set_stderr(process::Stdio::inherit).set_stdout(process::Stdio::inherit);
    command.listen_socket(std::move(socket));
    command.env("LISTEN_FDS", "1").env("LISTEN_FDNAMES", "nix-daemon.socket");
    command.env("OBJC_DISABLE_INITIALIZE_FORK_SAFETY", "YES").listen_pid(true);
    auto child = with_context("Spawning the nix-daemon", [&] { return command.spawn(executor); });
    // nix-daemon serves the whole machine: that it started is the daemon's own line, whoever asked for it.
    const log::PeerScope daemons_own(std::nullopt);
    kLog.info("Spawned nix-daemon");
    return child;
}

boost::asio::awaitable<LoopResult> supervise_nix_daemon(NixDaemonProgram program, NixDaemonSocket socket,
                                                        rt::Receiver<ReloadRequest>& reload,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the run loop's reload receiver; its select ends this branch before the loop's frame goes
                                                        rt::CancellationToken token, RestartBackoff backoff,
                                                        ReloadPacing pacing) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::chrono::milliseconds pause{0};
    // Whom the next spawn is for: the sender of the reload that asked for the
    // restart (a user whose login changed nix.conf, say); the daemon's own
    // after an exit. Reloads that wait meanwhile join that restart.
    std::optional<uid_t> restart_for;
    // The nix-daemon replaced by the last restart, ended once the next one runs.
    std::optional<RetiringNixDaemon> retiring;
    for (;;) {
        if (pause > std::chrono::milliseconds::zero()) {
            kLog.debug("nix-daemon exited within {} ms of starting; restarting in {} ms", backoff.quick_exit.count(),
                       pause.count());
            // Reloads wait too: no request shortens the back-off.
            auto woke =
                co_await rt::select_biased(token.cancelled(), pacing.clock.sleep_until(pacing.clock.now() + pause));
            if (woke.index() == 0) {
                kLog.info("Shutting down the Nix daemon");
                co_return std::monostate{};
            }
        }

        take_waiting(reload);
        const Digest read_at_start = co_await digest_of(program.inputs);
        std::optional<process::Child> child;
        {
            const log::PeerScope restarting(std::exchange(restart_for, std::nullopt));
            UniqueFd duplicate(::fcntl(socket.listener.get(), F_DUPFD_CLOEXEC, 0));
            if (!duplicate)
                co_return os_error(errno)
                    .context("Failed to clone Nix daemon socket fd");
            try {
                child.emplace(spawn_nix_daemon(program, std::move(duplicate), executor));
            } catch (...) {
                co_return current_error().context("Failed to spawn Nix daemon");
            }
        }
        const auto started = pacing.clock.now();
        if (retiring) {
            co_await retire(std::move(*retiring), pacing.serving_within);
            retiring.reset();
        }

        std::optional<rt::Selected<std::optional<rt::Received<ReloadRequest>>, void, process::ExitStatus>> woke;
        try {
            woke.emplace(co_await rt::select_biased(
                next_restart(reload, socket.path, started, pacing, program.inputs, read_at_start), token.cancelled(),
                child->wait()));
        } catch (...) {
            co_return current_error().context("Waiting for the Nix daemon to exit");
        }

        if (woke->index() == 0) {
            const auto& request = woke->get<0>();
            restart_for = request ? request->peer : std::nullopt;
            {
                const log::PeerScope daemons_own(std::nullopt);
                kLog.info("Restarting the Nix daemon");
            }
            retiring = step_aside(*child, socket);
            if (!retiring) co_await kill_and_reap(*child);
            pause = std::chrono::milliseconds::zero();
            continue;
        }
        if (woke->index() == 1) {
            kLog.info("Shutting down the Nix daemon");
            co_await kill_and_reap(*child);
            co_return std::monostate{};
        }
        const process::ExitStatus status = woke->get<2>();
        if (auto code = status.code())
            kLog.info({log::field("status", *code)}, "nix-daemon exited");
        else
            kLog.info({log::field("signal", status.signal().value_or(0))}, "nix-daemon exited");
        if (token.is_cancelled()) co_return status;
        pause = backoff.next(pacing.clock.now() - started, pause);
    }
}

boost::asio::awaitable<LoopResult> heartbeat(orlimar_ivs::Recorder recorder, rt::CancellationToken token) {
    rt::Interval interval(kHeartbeatInterval, rt::MissedTick::burst);
    for (;;) {
        auto woke = co_await rt::select_biased(token.cancelled(), interval.tick());
        if (woke.index() == 0) co_return std::monostate{};
        co_await recorder.record("heartbeat", std::nullopt);
    }
}

}  // namespace vz::command
