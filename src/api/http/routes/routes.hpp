#pragma once
// The API's route table over the shared state.

#include "api/http/router.hpp"
#include "api/http/server_state.hpp"

namespace vz::api::http {

Router router_with_state(UdsServerState state);

}  // namespace vz::api::http
