#pragma once
// Runs the one subcommand of this process.

#include "error/error.hpp"
#include "main/args.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "state/tracing_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace vz {

// Prepares what the subcommand needs, runs it and hands its result back
// unchanged. Failures are thrown as error reports.
boost::asio::awaitable<ExitStatus> task_cmd(Args args, orlimar_ivs::Recorder recorder,
                                            state::TracingState tracing);

}  // namespace vz
