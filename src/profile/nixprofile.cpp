/*
 * Works on a profile managed by `nix profile`, running that command against a scratch profile and
 * reading its JSON listing. Here the listing is keyed by element name, and an element may own
 * several store paths, whose files are gathered into one set. The same name is what the removal
 * step passes back to Nix when files clash. Failed listings and removals throw from run_nix, while
 * a failed installation gets its own error here.
 */
#include "profile/nixprofile.hpp"

#include "json/record.hpp"
#include "profile/nix_command.hpp"
#include "util/debug.hpp"

#include <fmt/format.h>

namespace vz::profile {
namespace {

constexpr log::Target kLog{"veltrane_zivi::profile::nixprofile"};

struct ProfileElement {
    std::vector<std::string> store_paths;
};

// Mirrors the nesting of the JSON: an `elements` object whose keys are the element names, each
// value carrying its store paths.
struct ProfileList {
    std::map<std::string, ProfileElement> elements;
};

}  // namespace
}  // namespace vz::profile

namespace vz::json {
// The JSON key is `storePaths` while the member is `store_paths`, so renaming the member leaves
// the format alone, but changing the string does not.
template <>
struct Read<profile::ProfileElement> {
    static constexpr auto shape =
        record<profile::ProfileElement>("ProfileElement", field("storePaths", &profile::ProfileElement::store_paths));
};
// Reading the list also reads its elements, so the specialization for ProfileElement comes first.
template <>
struct Read<profile::ProfileList> {
    static constexpr auto shape =
        record<profile::ProfileList>("ProfileList", field("elements", &profile::ProfileList::elements));
};
}  // namespace vz::json

namespace vz::profile {

std::map<std::string, std::vector<std::string>> nix_profile_elements(std::string_view listing) {
    auto list = read_listing<ProfileList>([&] { return json::from_text<ProfileList>(listing); });
    std::map<std::string, std::vector<std::string>> elements;
    // `list` is not const so that the path vectors can be moved out; the names are map keys and
    // have to be copied.
    for (auto& [name, element] : list.elements) elements.emplace(name, std::move(element.store_paths));
    return elements;
}

NixProfile::NixProfile(const Profile& profile) : Backend(profile, kLog) {}

boost::asio::awaitable<Listing> NixProfile::collect_paths_by_package_output(std::filesystem::path scratch) const {
    const auto output = co_await run_nix(profile_, NixProgram::nix,
                                         {"profile", "list", "--profile", scratch.string(), "--json"},
                                         "nix profile list'ing installed packages");
    Listing listing;
    for (const auto& [name, store_paths] : nix_profile_elements(output.standard_output)) {
        FileSet files;
        // An element with two store paths gets one entry with the files of both, and one without
        // store paths still gets an entry, with an empty set.
        for (const auto& path : store_paths) files.merge(collect_children(path));
        listing.emplace(name, std::move(files));
    }
    co_return listing;
}

// `key` is an element name from the listing, so it must reach Nix exactly as it was listed. An
// unsuccessful exit throws, so returning means that Nix reported the removal as done.
boost::asio::awaitable<void> NixProfile::remove_conflicting(std::filesystem::path scratch,
                                                            std::string key,
                                                            std::vector<std::filesystem::path> conflicts) const {
    const std::string scratch_text = vz::debug(scratch);
    const std::string element_text = vz::debug(key);
    const std::string conflicts_text = vz::debug(conflicts);
    log_.debug({log::field("temporary_profile", scratch_text), log::field("element", element_text),
                log::field("conflicts", conflicts_text)},
               "Uninstalling element from the scratch profile due to conflicts");
    co_await run_nix(profile_, NixProgram::nix, {"profile", "remove", "--profile", scratch.string(), key},
                     fmt::format("nix profile remove'ing conflicting package {}", vz::debug(key)));
}

boost::asio::awaitable<void> NixProfile::install(std::filesystem::path scratch,
                                                 std::filesystem::path package) const {
    // An unsuccessful exit must not throw in here, because the check below reports it together
    // with the package and the command's output. A command that cannot be started throws with the
    // label instead.
    const auto output = co_await start_nix(profile_, NixProgram::nix,
                                           {"profile", "install", "--profile", scratch.string(), package.string()},
                                           fmt::format("Adding the package {} to the profile", vz::debug(package)));
    if (!output.status.success()) fail(ProfileError::add_package(package, output));
}

}  // namespace vz::profile
