/*
 * Turns the result that ended the supervision wait into telemetry properties and into the daemon's
 * own success or error. Both functions tell the variant's three cases apart.
 */
#include "command/start_nix_daemon/loop_result.hpp"

#include <fmt/format.h>

namespace vz::command {

orlimar_ivs::Json nix_daemon_result_properties(const LoopResult& result) {
    orlimar_ivs::Json properties = orlimar_ivs::Json::object();
    properties["error"] = nullptr;
    properties["signal"] = false;
    properties["exit_code"] = nullptr;
    if (const auto* error = std::get_if<Error>(&result)) {
        properties["error"] = error->alternate();
    } else if (const auto* status = std::get_if<process::ExitStatus>(&result)) {
        // A status without a code leaves "exit_code" null, while an exit with 1 records 1.
        if (auto code = status->code()) properties["exit_code"] = *code;
    } else {
        properties["signal"] = true;
    }
    return properties;
}

void finish(LoopResult result) {
    if (auto* error = std::get_if<Error>(&result)) throw std::move(*error);
    if (const auto* status = std::get_if<process::ExitStatus>(&result)) {
        // An empty code is not equal to 0, so a child that ended without one counts as a failure.
        if (status->code() == 0) return;
        throw Error(fmt::format("Nix daemon exit code: {}", status->display()));
    }
}

}  // namespace vz::command
