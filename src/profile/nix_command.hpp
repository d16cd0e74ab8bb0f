#pragma once
// How every Nix command of the profile machinery is built and judged: the
// program below the profile's Nix root, the fixed Nix options first, a known
// home directory, no NIX_REMOTE or NIX_PROFILE, no standard input, and both
// output streams captured.

#include "process/child.hpp"
#include "process/command.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vz::profile {

struct Profile;

enum class NixProgram { nix, nix_env };

// The home directory of the current user: HOME when `from_environment` and it
// is set and not empty, otherwise the user database's entry for the real user
// id; nothing when neither gives one.
std::optional<std::filesystem::path> home_directory(bool from_environment);

// Appends the six Nix options and sets the child's environment (NIX_REMOTE and
// NIX_PROFILE removed, HOME set to the home directory). Throws NoRootHome.
process::Command& set_nix_options(process::Command& command, bool home_from_environment);

// Runs the program with `args` after the options and returns what it wrote,
// whatever its exit status. Throws StartNixCommand with `label` when it cannot
// be started.
boost::asio::awaitable<process::Output> start_nix(const Profile& profile, NixProgram program,
                                                  std::vector<std::string> args, std::string label);

// As start_nix, and an unsuccessful exit throws NixCommand with `label`.
boost::asio::awaitable<process::Output> run_nix(const Profile& profile, NixProgram program,
                                                std::vector<std::string> args, std::string label);

}  // namespace vz::profile
