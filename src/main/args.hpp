#pragma once
// The parsed command line: one record for the whole invocation and one
// variant per subcommand, in the order the help screen lists them. Each
// command's own arguments are declared in its module.

#include "command/auth/auth_args.hpp"
#include "command/builder/builder_args.hpp"
#include "command/bug/bug_args.hpp"
#include "command/completion/completion_args.hpp"
#include "command/fix/hashes/hashes_args.hpp"
#include "command/init/init_args.hpp"
#include "command/upgrade/upgrade_args.hpp"
#include "config/service_endpoints.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vz {

struct FixCommand {
    FixHashes hashes;  // "hashes" is the only subcommand of `fix`
};

struct StatusCommand {};
struct DaemonCommand {};
struct VersionCommand {};

// One alternative per subcommand, in declaration order.
using VNCommand = std::variant<AuthCommand, StatusCommand, DaemonCommand, InitArgs, Upgrade, Bug,
                               LoginSubcommand, FixCommand, Completion, Builder, VersionCommand>;

struct Args {
    VNCommand command;
    std::filesystem::path nix_bin;
    std::optional<std::filesystem::path> config_file;
    std::optional<std::string> attribution;
    ServiceEndpoints endpoints;
};

// Whether the subcommand runs the out-of-date check first: every user-facing
// command but `daemon`, `init`, `upgrade`, `builder` and `version`.
bool runs_version_nag(const VNCommand& command);

// Debug forms, as the start-up event logs them (rendered with vz::debug).
std::string debug_form(const VNCommand& command);
std::string debug_form(const Args& args);

}  // namespace vz
