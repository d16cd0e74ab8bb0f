#pragma once
// Keeping nix-daemon running: the child with the Nix socket as descriptor 3,
// restarted on request when what it reads has changed (paced: see
// ReloadPacing; handed over without losing a client: see
// nix_daemon_handover.hpp), on exit (with a back-off for children that die
// at once), and killed on shutdown; and the telemetry heartbeat.

#include "command/start_nix_daemon/loop_result.hpp"
#include "command/start_nix_daemon/nix_daemon_handover.hpp"
#include "command/start_nix_daemon/nix_daemon_inputs.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "process/child.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <variant>

namespace vz::command {

using ReloadRequest = std::monostate;

// Restart pacing for a child that exits within `quick_exit` of starting: the
// wait starts at `first` and doubles up to `longest`; a child that stays up
// longer resets it.
struct RestartBackoff {
    std::chrono::milliseconds quick_exit{1000};
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds longest{10000};

    // The pause before the next spawn after a child lived `lifetime`, given
    // the previous pause (zero for none); updates nothing itself.
    std::chrono::milliseconds next(std::chrono::steady_clock::duration lifetime,
                                   std::chrono::milliseconds previous) const;
};

// The supervisor's time: what it is now, and a wait until a moment. Tests
// put one they move on themselves in its place.
struct SupervisorClock {
    std::function<rt::Clock::time_point()> now = [] { return rt::Clock::now(); };
    std::function<boost::asio::awaitable<void>(rt::Clock::time_point)> sleep_until =
        [](rt::Clock::time_point moment) { return rt::sleep_until(moment); };
};

// When a reload may replace the running nix-daemon: once it has started
// serving (it answered on its socket, or `serving_within` has passed without
// an answer) and at least `least_gap` after it was started. Until then
// reloads wait in their channel, where those that come meanwhile merge into
// the one restart: whoever sends them, nix-daemon restarts at most once per
// `least_gap`, and each one started has served. A reload taken then is
// joined by those that follow it less than `settle` apart (for `least_gap`
// at most), so that a change undone at once (a log-in and its log-out)
// restarts nothing: nix-daemon restarts only if what it reads has changed
// since it started. A restart takes the reloads waiting by then with it:
// the nix-daemon it starts reads what they changed. A change held back that
// may yet rewrite those files (`held_back`: true when it had to wait for
// one) is waited for, `least_gap` at most, before they are compared.
struct ReloadPacing {
    std::chrono::milliseconds least_gap{5000};
    std::chrono::milliseconds serving_within{30000};
    std::chrono::milliseconds settle{500};
    SupervisorClock clock{};
    std::function<boost::asio::awaitable<bool>()> held_back = []() -> boost::asio::awaitable<bool> { co_return false; };
};

struct NixDaemonProgram {
    std::filesystem::path nix_bin;        // holds nix-daemon
    std::filesystem::path json_log_path;  // the logger socket, for --option json-log-path
    NixDaemonInputs inputs;               // what it reads as it starts
};

// Starts `<nix_bin>/nix-daemon` with `socket` as descriptor 3 and the
// socket-activation variables (LISTEN_PID is the child's own pid).
process::Child spawn_nix_daemon(const NixDaemonProgram& program, UniqueFd socket,
                                const boost::asio::any_io_executor& executor);

// Branch 2 of the wait. Ends with an error, or after the token has fired.
boost::asio::awaitable<LoopResult> supervise_nix_daemon(NixDaemonProgram program, NixDaemonSocket socket,
                                                        rt::Receiver<ReloadRequest>& reload,
                                                        rt::CancellationToken token, RestartBackoff backoff = {},
                                                        ReloadPacing pacing = {});

// Branch 3 of the wait: "heartbeat" at once and every 7200 s until the token fires.
boost::asio::awaitable<LoopResult> heartbeat(orlimar_ivs::Recorder recorder, rt::CancellationToken token);

}  // namespace vz::command
