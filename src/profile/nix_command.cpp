#include "profile/nix_command.hpp"

#include "error/error.hpp"
#include "profile/error.hpp"
#include "profile/profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vz::profile {
namespace {

std::filesystem::path program_path(const Profile& profile, NixProgram program) {
    return profile.nix_root / (program == NixProgram::nix ? "bin/nix" : "bin/nix-env");
}

// The innermost message of a start failure: the operating system's error.
std::string io_error_text(const vz::Error& error) { return error.chain().back(); }

}  // namespace

std::optional<std::filesystem::path> home_directory(bool from_environment) {
    if (from_environment) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

process::Command& set_nix_options(process::Command& command, bool home_from_environment) {
    command.args({"--option", "substitute", "false", "--option", "post-build-hook", ""});
    command.env_remove("NIX_REMOTE");
    // A commit names its profile; nothing from the caller's environment may
    // redirect it to another one.
    command.env_remove("NIX_PROFILE");
    auto home = home_directory(home_from_environment);
    if (!home) fail(ProfileError::no_root_home());
    command.env("HOME", home->string());
    return command;
}

boost::asio::awaitable<process::Output> start_nix(const Profile& profile, NixProgram program,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the profile whose own operations await this at once
                                                  std::vector<std::string> args, std::string label) {
    process::Command command(program_path(profile, program));
    set_nix_options(command, profile.home_from_environment);
    command.args(args);
    // A command whose installation was abandoned (cancelled) has no one to
    // report to: it ends with it.
    command.set_stdin(process::Stdio::null).kill_on_drop(true);
    std::optional<vz::Error> start_failure;
    try {
        co_return co_await command.output();
    } catch (...) {
        start_failure = current_error();
    }
    fail(ProfileError::start_nix_command(std::move(label), io_error_text(*start_failure)));
}

boost::asio::awaitable<process::Output> run_nix(const Profile& profile, NixProgram program,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the profile whose own operations await this at once
                                                std::vector<std::string> args, std::string label) {
    auto output = co_await start_nix(profile, program, std::move(args), label);
    if (!output.status.success()) fail(ProfileError::nix_command(std::move(label), output));
    co_return output;
}

}  // namespace vz::profile
