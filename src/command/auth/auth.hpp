#pragma once
// `veltrane-zivi auth`: log in, bind, log out and reset through the daemon
// (each followed by `status`), and the device tokens on the service.

#include "command/auth/auth_args.hpp"
#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vz::command {

// Throws an Error report.
boost::asio::awaitable<void> execute_auth(AuthCommand command, ServiceEndpoints endpoints,
                                          std::filesystem::path nix_bin, orlimar_ivs::Recorder events);

}  // namespace vz::command
