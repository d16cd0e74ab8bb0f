#pragma once
// The back-end for `nix profile` profiles (generations with manifest.json);
// listings are keyed by element name.

#include "profile/backend.hpp"

namespace vz::profile {

class NixProfile final : public Backend {
public:
    explicit NixProfile(const Profile& profile);

    boost::asio::awaitable<Listing> collect_paths_by_package_output(std::filesystem::path scratch) const override;
    boost::asio::awaitable<void> remove_conflicting(std::filesystem::path scratch, std::string key,
                                                    std::vector<std::filesystem::path> conflicts) const override;
    boost::asio::awaitable<void> install(std::filesystem::path scratch,
                                         std::filesystem::path package) const override;
};

// Element name → store paths of a `nix profile list --json` listing. Throws
// Deserialization.
std::map<std::string, std::vector<std::string>> nix_profile_elements(std::string_view listing);

}  // namespace vz::profile
