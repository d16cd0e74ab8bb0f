/*
 * Turns each failure into a ProfileError, pairing a kind that callers can tell apart with a
 * finished message. Causes come in as text, or as the Output of a command, which is rendered whole
 * so that the exit status and both streams reach the reader. The factories only build the value;
 * nothing is thrown until it is passed to `fail`.
 */
#include "profile/error.hpp"

#include "error/error.hpp"
#include "util/debug.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

namespace vz::profile {
namespace {

// One invalid byte turns the whole stream into a list of numbers, so no byte is dropped or
// replaced. Reading through unsigned char keeps high bytes positive: 0xFF is listed as 255, not
// -1.
std::string debug_stream(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return debug_quoted(bytes);
    DebugList list;
    for (unsigned char byte : bytes) list.entry(static_cast<unsigned>(byte));
    return list.finish();
}

}  // namespace

std::string debug_output(const process::Output& output) {
    return DebugStruct("Output")
        .field_raw("status", output.status.debug())
        .field_raw("stdout", debug_stream(output.standard_output))
        .field_raw("stderr", debug_stream(output.standard_error))
        .finish();
}

ProfileError ProfileError::no_root_home() {
    return ProfileError(Kind::NoRootHome, "Could not identify a home directory for root");
}

ProfileError ProfileError::enumerating_store_path_content(std::string io_error) {
    return ProfileError(Kind::EnumeratingStorePathContent,
                        fmt::format("Failed to enumerate a store path: {}", io_error));
}

ProfileError ProfileError::path_conflict(std::filesystem::path package, std::vector<std::filesystem::path> paths) {
    const std::string list = vz::debug(paths);
    return ProfileError(Kind::PathConflict,
                        fmt::format("The following package has paths that intersect with other paths in other "
                                    "packages you want to install: {}. Paths: {}",
                                    package.string(), list));
}

ProfileError ProfileError::create_temp_dir(std::string io_error) {
    return ProfileError(Kind::CreateTempDir, fmt::format("Failed to create a temp dir: {}", io_error));
}

// For a command that could not be started, so there is only an error text to show; one that ran
// and failed goes to nix_command with its Output.
ProfileError ProfileError::start_nix_command(std::string label, std::string io_error) {
    return ProfileError(Kind::StartNixCommand,
                        fmt::format("Failed to start the nix command `{}`: {}", label, io_error));
}

ProfileError ProfileError::nix_command(std::string label, const process::Output& output) {
    return ProfileError(Kind::NixCommand,
                        fmt::format("Failed to run the nix command `{}`: {}", label, debug_output(output)));
}

ProfileError ProfileError::add_package(std::filesystem::path package, const process::Output& output) {
    return ProfileError(Kind::AddPackage, fmt::format("Failed to add the package {} to the profile: {}",
                                                      package.string(), debug_output(output)));
}

// read_listing passes the what() text of whatever std::exception its reader threw.
ProfileError ProfileError::deserialization(std::string json_error) {
    return ProfileError(Kind::Deserialization,
                        fmt::format("Deserializing the list of installed packages for the profile: {}", json_error));
}

ProfileError ProfileError::cache_fetch(std::filesystem::path path) {
    return ProfileError(Kind::CacheFetch, fmt::format("Could not fetch {} from Tarnwick Cache", path.string()));
}

// Does not return, so a function such as read_listing can end in this call without a return value.
void fail(ProfileError error) { throw vz::Error::from(std::move(error)).without_location(); }

}  // namespace vz::profile
