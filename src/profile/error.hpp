#pragma once
// Every failure of the profile machinery: one value per failure, thrown as the
// typed cause of a plain vz::Error report (whose message is the display text).

#include "error/kind_error.hpp"
#include "process/child.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vz::profile {

// "Output { status: ExitStatus(…), stdout: "…", stderr: "…" }": each stream
// quoted when it is UTF-8, a list of byte values otherwise.
std::string debug_output(const process::Output& output);

enum class ProfileFailure {
    NoRootHome,
    EnumeratingStorePathContent,
    PathConflict,
    CreateTempDir,
    StartNixCommand,
    NixCommand,
    AddPackage,
    Deserialization,
    CacheFetch,
};

class ProfileError : public KindError<ProfileError, ProfileFailure> {
public:
    static ProfileError no_root_home();
    static ProfileError enumerating_store_path_content(std::string io_error);
    static ProfileError path_conflict(std::filesystem::path package, std::vector<std::filesystem::path> paths);
    static ProfileError create_temp_dir(std::string io_error);
    static ProfileError start_nix_command(std::string label, std::string io_error);
    static ProfileError nix_command(std::string label, const process::Output& output);
    static ProfileError add_package(std::filesystem::path package, const process::Output& output);
    static ProfileError deserialization(std::string json_error);
    static ProfileError cache_fetch(std::filesystem::path path);

private:
    using KindError::KindError;
};

// Throws `error` as a vz::Error report caused by it; the report's message is
// its display text.
[[noreturn]] void fail(ProfileError error);

}  // namespace vz::profile
