/*
 * Builds the `nix-env --set` command line that switches a profile, and hands file listing on to
 * the walk in the profile namespace with the backend's own log target.
 */
#include "profile/backend.hpp"

#include "profile/nix_command.hpp"

#include <vector>

namespace vz::profile {

boost::asio::awaitable<void> Backend::set_profile_to(std::filesystem::path path,
                                                     std::optional<std::filesystem::path> profile) const {
    log_.debug("Duplicating the existing profile into the scratch profile");
    std::vector<std::string> args;
    if (profile) {
        args.push_back("--profile");
        args.push_back(profile->string());
    }
    args.push_back("--set");
    args.push_back(path.string());
    co_await run_nix(profile_, NixProgram::nix_env, std::move(args),
                     "Duplicating the default profile into the scratch profile");
}

FileSet Backend::collect_children(const std::filesystem::path& path) const {
    // The qualified name picks the free function; a plain `collect_children` would find this
    // member instead.
    return profile::collect_children(path, log_);
}

}  // namespace vz::profile
