#pragma once
// `veltrane-zivi completion SHELL`: prints the completion script of the whole
// command line for one shell.

#include "command/completion/completion_args.hpp"
#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vz::command::completion {

// The script for `shell`, made from a fresh command-line definition and named
// after the definition's own program name, whatever this process is called.
std::string script(Shell shell);

// Writes script(shell) to standard output.
boost::asio::awaitable<ExitStatus> run(Shell shell);

}  // namespace vz::command::completion
