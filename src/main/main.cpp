// The process entry: builds the runtime, logging and the telemetry client,
// parses the command line and runs the chosen subcommand.

#include "error/error.hpp"
#include "logging/env_filter.hpp"
#include "logging/install.hpp"
#include "logging/sink.hpp"
#include "logging/target.hpp"
#include "identity/keychain_store.hpp"
#include "macos/signature.hpp"
#include "main/command_line.hpp"
#include "main/dispatch.hpp"
#include "orlimar_ivs/builder.hpp"
#include "runtime/select.hpp"
#include "runtime/runtime.hpp"
#include "snapshotter/config_snapshotter.hpp"
#include "snapshotter/macos.hpp"
#include "state/tracing_state.hpp"
#include "util/debug.hpp"
#include "util/standard_output.hpp"
#include "util/version.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi"};

// Once the command has ended, the tasks it left behind are dropped at their
// next suspension point: nothing waits for a back-off or a retry to run out.
// The telemetry tasks run on to send what the dropped tasks recorded.
boost::asio::awaitable<ExitStatus> command_then_drop_tasks(boost::asio::awaitable<ExitStatus> command) {
    struct DropTasks {
        ~DropTasks() { rt::Handle::current().drop_spawned_tasks(); }
    } drop_tasks;
    co_return co_await std::move(command);
}

boost::asio::awaitable<ExitStatus> async_main(std::vector<std::string> argv) {
    // The filter and the output layer exist before the command line is read,
    // but nothing is logged until it has been accepted.
    auto filter = log::filter_from_process_env();
    const bool colour = ::isatty(STDERR_FILENO) == 1;

    CommandLine command_line;
    auto parsed = command_line.parse(argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) co_return ExitStatus{exit->status};
    Args args = std::get<Args>(std::move(parsed));

    log::Installation logging(std::move(filter), log::stderr_sink(), colour);
    state::TracingState tracing(logging.reload_handle());

    const auto args_debug = debug(args);
    kLog.log(std::holds_alternative<DaemonCommand>(args.command) ? log::Level::info : log::Level::debug,
             {log::field("version", kVersion), log::field("args", args_debug)}, "Veltrane Zivi");

    const auto signature = macos::current_binary_signature_status();
    auto telemetry = orlimar_ivs::Builder()
                         .fact("$package_name", "veltrane-zivi")
                         .fact("$app_version", std::string(kVersion))
                         .fact("$app_name", "veltrane_zivi")
                         .telemetry_enabled(orlimar_ivs::is_telemetry_enabled())
                         .endpoint(orlimar_ivs::get_ambient_transport_endpoint());
    auto system_snapshotter = std::make_unique<snapshotter::ConfigSnapshotter>(
        std::make_unique<snapshotter::MacSnapshotter>(signature), args.nix_bin);
    auto client = co_await std::move(telemetry).build_or_default_with(std::move(system_snapshotter),
                                                                      identity::default_store(signature));

    if (args.attribution) co_await client.recorder.alias(*args.attribution);
    co_await client.recorder.record("begin");

    // The daemon's stop gives telemetry a short grace; a command's end lets the
    // client send what it holds.
    const auto telemetry_grace = std::holds_alternative<DaemonCommand>(args.command)
                                     ? std::optional(orlimar_ivs::shutdown_grace)
                                     : std::nullopt;
    auto outcome = co_await rt::join(
        command_then_drop_tasks(task_cmd(std::move(args), std::move(client.recorder), std::move(tracing))),
        std::move(client.worker).wait(telemetry_grace));
    // The daemon's own log tells of the events its stop lost, whatever the
    // filter says of the telemetry client's.
    if (const std::size_t unsent = std::get<1>(outcome); telemetry_grace && unsent > 0)
        kLog.warn({log::field("events", unsent)}, "Telemetry events not sent before the stop were dropped");
    co_return std::get<0>(outcome);
}

// Standard input, output or error that the process was started without is
// taken by /dev/null before anything else is opened: otherwise the next
// descriptor opened (a log file, a socket, the runtime's own) would take its
// number and receive what was meant for it. It is opened read-only, so that
// writing output there fails, and a command whose output is lost ends with
// status 1 as it does on a full disk, instead of reporting success.
bool occupy_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, the ones below being open.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace vz

int main(int argc, char** argv) {
    // Nothing unsafe can follow when the numbers cannot be held: end at once.
    if (!vz::occupy_closed_standard_descriptors()) return 1;
    // A peer that goes away must show up as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    std::optional<vz::rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    int status = 1;
    std::optional<std::string> error_report;
    try {
        status = runtime->block_on(vz::async_main(std::move(args))).code;
    } catch (...) {
        error_report = vz::current_error().debug();
    }
    const auto failure = vz::finish_standard_output();
    // A reader that has gone took what it wanted: no error of the command's.
    if (vz::standard_output_reader_gone()) {
        runtime.reset();
        vz::end_as_reader_gone();
    }
    if (error_report) {
        std::fprintf(stderr, "Error: %s\n", error_report->c_str());
        return 1;
    }
    // A success whose output was lost is a failure.
    if (status == 0 && !failure.empty()) {
        std::fprintf(stderr, "Error: failed to write to standard output: %.*s\n", static_cast<int>(failure.size()),
                     failure.data());
        return 1;
    }
    return status;
}
