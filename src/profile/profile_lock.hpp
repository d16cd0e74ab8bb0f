#pragma once
// Nix's own lock on a profile, taken the way Nix takes it, so that a Nix
// command that changes the same profile waits for us and we for it.

#include <filesystem>

#include "util/unique_fd.hpp"

namespace vz::profile {

class ProfileLock {
public:
    // An exclusive flock on PROFILE.lock (made if missing, never through a
    // link), waiting while a Nix command holds it; a file its last holder has
    // marked stale is left for a new one. Throws vz::Error.
    explicit ProfileLock(const std::filesystem::path& profile);
    // As Nix does: the file is removed and marked stale before it is let go,
    // so nothing stays behind.
    ~ProfileLock();
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace vz::profile
