#include "profile/error.hpp"

#include "error/error.hpp"
#include "util/debug.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

namespace vz::profile {
namespace {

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

Error Error::no_root_home() {
    return Error(Kind::NoRootHome, "Could not identify a home directory for root", "NoRootHome");
}

Error Error::enumerating_store_path_content(std::string io_error) {
    return Error(Kind::EnumeratingStorePathContent, fmt::format("Failed to enumerate a store path: {}", io_error),
                 DebugTuple("EnumeratingStorePathContent").field(io_error).finish());
}

Error Error::path_conflict(std::filesystem::path package, std::vector<std::filesystem::path> paths) {
    const std::string list = vz::debug(paths);
    return Error(Kind::PathConflict,
                 fmt::format("The following package has paths that intersect with other paths in other packages "
                             "you want to install: {}. Paths: {}",
                             package.string(), list),
                 DebugTuple("PathConflict").field(package).field_raw(list).finish());
}

Error Error::create_temp_dir(std::string io_error) {
    return Error(Kind::CreateTempDir, fmt::format("Failed to create a temp dir: {}", io_error),
                 DebugTuple("CreateTempDir").field(io_error).finish());
}

Error Error::start_nix_command(std::string label, std::string io_error) {
    return Error(Kind::StartNixCommand, fmt::format("Failed to start the nix command `{}`: {}", label, io_error),
                 DebugTuple("StartNixCommand").field(label).field(io_error).finish());
}

Error Error::nix_command(std::string label, const process::Output& output) {
    const std::string rendered = debug_output(output);
    return Error(Kind::NixCommand, fmt::format("Failed to run the nix command `{}`: {}", label, rendered),
                 DebugTuple("NixCommand").field(label).field_raw(rendered).finish());
}

Error Error::add_package(std::filesystem::path package, const process::Output& output) {
    const std::string rendered = debug_output(output);
    return Error(Kind::AddPackage,
                 fmt::format("Failed to add the package {} to the profile: {}", package.string(), rendered),
                 DebugTuple("AddPackage").field(package).field_raw(rendered).finish());
}

Error Error::deserialization(std::string json_error) {
    return Error(Kind::Deserialization,
                 fmt::format("Deserializing the list of installed packages for the profile: {}", json_error),
                 DebugTuple("Deserialization").field(json_error).finish());
}

Error Error::cache_fetch(std::filesystem::path path) {
    return Error(Kind::CacheFetch, fmt::format("Could not fetch {} from Tarnwick Cache", path.string()),
                 DebugTuple("CacheFetch").field(path).finish());
}

void fail(Error error) { throw vz::Error::from(std::move(error)).without_location(); }

}  // namespace vz::profile
