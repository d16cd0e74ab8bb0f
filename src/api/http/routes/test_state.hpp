#pragma once
// Test support: a server state over real parts (a telemetry recorder, a
// log-filter controller, a version check at `install_address`) and an empty
// recent-events memory.

#include "api/http/server_state.hpp"
#include "logging/install.hpp"

namespace vz::api::http::testing {

UdsServerState make_state(orlimar_ivs::Recorder recorder, log::ReloadHandle reload, Url install_address);

}  // namespace vz::api::http::testing
