#pragma once
// The back-end for classic profiles (generations with manifest.nix), worked
// through nix-env; listings are keyed by output store path.

#include "profile/backend.hpp"

namespace vz::profile {

class NixEnv final : public Backend {
public:
    explicit NixEnv(const Profile& profile);

    boost::asio::awaitable<Listing> collect_paths_by_package_output(std::filesystem::path scratch) const override;
    boost::asio::awaitable<void> remove_conflicting(std::filesystem::path scratch, std::string key,
                                                    std::vector<std::filesystem::path> conflicts) const override;
    boost::asio::awaitable<void> install(std::filesystem::path scratch,
                                         std::filesystem::path package) const override;
};

// The output store paths of a `nix-env --query --installed --out-path --json`
// listing. Throws Deserialization.
std::vector<std::string> nix_env_output_paths(std::string_view listing);

}  // namespace vz::profile
