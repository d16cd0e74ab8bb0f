#pragma once
// What ends the supervision wait, and what the daemon records and returns
// for it.

#include "error/error.hpp"
#include "orlimar_ivs/json.hpp"
#include "process/exit_status.hpp"

#include <string>
#include <variant>

namespace vz::command {

// An error report, the exit status of a nix-daemon child, or nothing (a
// signal, a finished task or a job that ended).
using LoopResult = std::variant<Error, process::ExitStatus, std::monostate>;

// How one branch of the wait ended: its DEBUG line (empty for none) and result.
struct BranchEnd {
    std::string message;
    LoopResult result;
};

// The properties of "nix_daemon_result": "error", "signal" and "exit_code".
orlimar_ivs::Json nix_daemon_result_properties(const LoopResult& result);

// Success for nothing and for a clean exit; otherwise throws the error, or
// "Nix daemon exit code: {status}".
void finish(LoopResult result);

}  // namespace vz::command
