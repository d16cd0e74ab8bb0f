#pragma once
// `veltrane-zivi completion SHELL`: prints the completion script of the whole
// command line for one shell.

#include "command/completion/completion_args.hpp"
#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace CLI {
class App;
}

namespace vz::command::completion {

// The script for `shell` of the command-line definition `app`, named after the
// definition's own program name, whatever this process is called.
std::string script(Shell shell, const CLI::App& app);

// Writes script(shell, app) to standard output.
boost::asio::awaitable<ExitStatus> run(Shell shell, const CLI::App& app);  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's definition, awaited at once

}  // namespace vz::command::completion
