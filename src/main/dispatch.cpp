#include "main/dispatch.hpp"

#include "logging/target.hpp"

#include <fmt/format.h>

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi"};

// Subcommands (by index) that skip the out-of-date check.
constexpr unsigned kSkipVersionNag = 0x61c;

constexpr std::string_view kCommandNames[] = {"auth",  "status", "daemon", "init",       "upgrade", "bug",
                                              "login", "fix",    "completion", "builder", "version"};

[[noreturn]] void not_yet_available(const VNCommand& command) {
    throw Error(fmt::format("`{}` is not yet available in this build of veltrane-zivi",
                            kCommandNames[command.index()]));
}

}  // namespace

std::size_t command_index(const VNCommand& command) { return command.index(); }

bool runs_version_nag(const VNCommand& command) {
    return (kSkipVersionNag & (1u << command_index(command))) == 0;
}

boost::asio::awaitable<ExitStatus> task_cmd(Args args, orlimar_ivs::Recorder recorder,
                                            state::TracingState tracing) {
    auto span = kLog.info_span("task_cmd");
    auto entered = span.enter();
    (void)recorder;
    (void)tracing;
    not_yet_available(args.command);
    co_return ExitStatus::success();
}

}  // namespace vz
