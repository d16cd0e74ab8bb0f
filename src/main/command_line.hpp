#pragma once
// The command-line definition and its parse into Args.

#include "main/args.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace vz {

// Refused command lines and help requests end the process with the parser's
// own status: what parse_command_line yields instead of Args.
struct CommandLineExit {
    int status = 0;
};

// The whole command-line definition: the top-level command with its global
// options and every subcommand, together with the storage its options fill.
// The environment fallbacks of the service addresses are read when it is
// built.
class CommandLine {
public:
    CommandLine();
    ~CommandLine();
    CommandLine(CommandLine&&) noexcept;
    CommandLine& operator=(CommandLine&&) noexcept;

    // The definition, for walking it (shell completion).
    const CLI::App& app() const;
    // The definition with the default of --nix-bin in place, as the help
    // shows it: Nix's directories are looked at, and a look that finds no Nix
    // is logged.
    const CLI::App& app_with_defaults();

    // Parses argv (argv[0] is the invocation name). A refusal prints the
    // parser's message and a usage line on standard error (status 2); help goes
    // to standard output (status 0), or to standard error when nothing but the
    // program name was given (status 2).
    std::variant<Args, CommandLineExit> parse(const std::vector<std::string>& argv);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vz
