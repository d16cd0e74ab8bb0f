#pragma once
// The operations the installer needs of a profile kind: point a profile at a
// user environment, list what a profile holds as file sets, remove one
// installed item and install one store path. `nix profile` profiles
// (NixProfile) and `nix-env` profiles (NixEnv) implement them.

#include "logging/target.hpp"
#include "profile/error.hpp"
#include "profile/file_set.hpp"
#include "profile/profile.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vz::profile {

// Listing key (element name or output store path) → its file set.
using Listing = std::map<std::string, FileSet>;

class Backend {
public:
    Backend(const Profile& profile, const log::Target& log) : profile_(profile), log_(log) {}
    virtual ~Backend() = default;

    // nix-env [--profile <profile>] --set <path>: without a profile, the
    // current profile of the home directory's user is switched.
    boost::asio::awaitable<void> set_profile_to(std::filesystem::path path,
                                                std::optional<std::filesystem::path> profile) const;

    FileSet collect_children(const std::filesystem::path& path) const;

    virtual boost::asio::awaitable<Listing> collect_paths_by_package_output(
        std::filesystem::path scratch) const = 0;
    // Writes the debug record naming the conflicts, then removes `key`.
    virtual boost::asio::awaitable<void> remove_conflicting(std::filesystem::path scratch,
                                                            std::string key,
                                                            std::vector<std::filesystem::path> conflicts) const = 0;
    virtual boost::asio::awaitable<void> install(std::filesystem::path scratch,
                                                 std::filesystem::path package) const = 0;

protected:
    const Profile& profile_;
    const log::Target& log_;
};

// Reads a Nix program's JSON listing; a failure throws Deserialization.
template <class T, class F>
T read_listing(F&& read) {
    try {
        return read();
    } catch (const std::exception& e) {
        fail(ProfileError::deserialization(e.what()));
    }
}

}  // namespace vz::profile
