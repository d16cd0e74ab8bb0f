#include "platform/builder_vm/run_builder_vm.hpp"

#include "error/error.hpp"
#include "platform/builder_vm/exit_code.hpp"
#include "platform/builder_vm/qmp.hpp"
#include "platform/builder_vm/share_guard.hpp"
#include "platform/builder_vm/terminal.hpp"
#include "process/command.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/time.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace vz::platform::builder_vm {
namespace {

// How long QEMU has to end after SIGTERM before it gets SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(3);

void print_line(std::string_view line) {
    fmt::print(stdout, "{}\n", line);
    std::fflush(stdout);
}

int fail(const std::vector<std::string>& lines) {
    for (const auto& line : lines) print_line(line);
    return 255;
}

Accelerator accelerator_for(const std::filesystem::path& kvm_device) {
    return ::access(kvm_device.c_str(), R_OK | W_OK) == 0 ? Accelerator::kvm : Accelerator::tcg;
}

std::pair<UniqueFd, UniqueFd> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw Error(fmt::format("socketpair: {}", std::strerror(errno)));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// QEMU gets its end of the monitor socket as descriptor 3; ours closes here,
// so the monitor ends when QEMU does. It runs under the share guard, since
// it passes the guest's file operations on the shared directories through
// as root, and ends with the builder however the builder ends (it is spawned
// from the thread the command runs on, which lives as long as the process).
process::Child spawn_qemu(const RunnerHost& host, const VmConfig& conf, UniqueFd monitor,
                          const boost::asio::any_io_executor& executor) {
    process::Command qemu(host.qemu);
    qemu.search_path().args(qemu_arguments(conf, accelerator_for(host.kvm_device)));
    qemu.listen_socket(std::move(monitor)).kill_on_drop(true).end_with_parent(true).syscall_filter(share_guard());
    return qemu.spawn(executor);
}

// Continues the paused machine and waits until QEMU says it runs.
boost::asio::awaitable<void> start(Qmp& qmp) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's monitor; the select it awaits in that frame ends this branch before returning
    co_await qmp.handshake();
    co_await qmp.execute("cont");
    for (;;) {
        auto status = co_await qmp.execute("query-status");
        if (status.value("running", false)) co_return;
    }
}

// The monitor is read until QEMU closes it, then QEMU is reaped.
boost::asio::awaitable<process::ExitStatus> stopped(Qmp& qmp, process::Child& child) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's monitor and child; the select it awaits in that frame ends this branch before returning
    co_await qmp.drain();
    co_return co_await child.wait();
}

// QEMU is asked to end with SIGTERM; one that is still running after the
// grace period gets SIGKILL, so the builder always ends.
boost::asio::awaitable<process::ExitStatus> stop_qemu(process::Child child) {
    child.signal(SIGTERM);
    auto ending = rt::select_biased(child.wait(), rt::sleep(kStopGrace));
    auto ended = co_await std::move(ending);
    if (ended.index() == 0) co_return ended.get<0>();
    child.kill();
    co_return co_await child.wait();
}

}  // namespace

boost::asio::awaitable<int> run_builder_vm(VmRequest request, RunnerHost host) {
    VmInfo info;
    try {
        info = create_config(request, host.vm, print_line);
    } catch (const VmFailure& failure) {
        co_return fail(failure.lines());
    }

    auto executor = co_await boost::asio::this_coro::executor;
    rt::SignalListener signals({SIGINT, SIGTERM, SIGHUP});
    auto [ours, theirs] = socket_pair();
    RawTerminal terminal;
    std::optional<process::Child> child;
    try {
        child.emplace(spawn_qemu(host, info.conf, std::move(theirs), executor));
    } catch (const std::exception& e) {
        terminal.restore();
        co_return fail({fmt::format("Failed to start VM: {}", e.what())});
    }
    Qmp qmp(executor, std::move(ours));

    auto starting = rt::select_biased(start(qmp), signals.recv());
    std::optional<std::string> start_failure;
    try {
        auto started = co_await std::move(starting);
        if (started.index() == 1) start_failure = fmt::format("interrupted by signal {}", started.get<1>());
    } catch (const std::exception& e) {
        start_failure = e.what();
    }
    if (start_failure) {
        const auto status = co_await stop_qemu(std::move(*child));
        terminal.restore();
        co_return fail({fmt::format("Failed to start VM: {} (QEMU: {})", *start_failure, status.display())});
    }
    print_line("Started VM");

    auto running = rt::select_biased(stopped(qmp, *child), signals.recv());
    auto outcome = co_await std::move(running);
    if (outcome.index() == 1) {
        co_await stop_qemu(std::move(*child));
        terminal.restore();
        co_return fail({fmt::format("Guest stopped with error: the builder received signal {}", outcome.get<1>())});
    }
    terminal.restore();
    const process::ExitStatus status = outcome.get<0>();
    if (!status.success()) co_return fail({fmt::format("Guest stopped with error: QEMU ended with {}", status.display())});
    GuestExit exit = read_exit_code(info.build_root);
    co_return exit.lines.empty() ? exit.status : fail(exit.lines);
}

boost::asio::awaitable<int> run_builder_vm(VmRequest request) {
    co_return co_await run_builder_vm(std::move(request), RunnerHost{});
}

}  // namespace vz::platform::builder_vm
