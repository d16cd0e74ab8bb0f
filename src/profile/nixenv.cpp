/*
 * Works on a classic profile by running nix-env against a scratch profile and reading its JSON
 * listing. The listing is flattened from packages to output store paths, and each path becomes a
 * key with the files found below it. When files clash, such a key comes back to the removal step,
 * which hands it to nix-env as the thing to uninstall. Failed queries and removals throw from
 * run_nix, while a failed installation is turned into its own error here.
 */
#include "profile/nixenv.hpp"

#include "json/record.hpp"
#include "profile/nix_command.hpp"
#include "util/debug.hpp"

#include <fmt/format.h>

namespace vz::profile {
namespace {

constexpr log::Target kLog{"veltrane_zivi::profile::nixenv"};

struct PackageInfo {
    std::map<std::string, std::string> outputs;
};

}  // namespace
}  // namespace vz::profile

namespace vz::json {
// This has to be declared before the parse below first uses it, and in vz::json, which is why the
// profile namespace is closed and opened again around it.
template <>
struct Read<profile::PackageInfo> {
    static constexpr auto shape =
        record<profile::PackageInfo>("PackageInfo", field("outputs", &profile::PackageInfo::outputs));
};
}  // namespace vz::json

namespace vz::profile {

// Package and output names are dropped: a package with outputs `out` and `man` yields two paths.
// They come in the maps' order, by package name and then output name, not in the order of the
// text.
std::vector<std::string> nix_env_output_paths(std::string_view listing) {
    // The parse is passed as a function so that it runs, and fails, inside read_listing rather
    // than before the call.
    const auto packages =
        read_listing<std::map<std::string, PackageInfo>>([&] { return json::from_text<std::map<std::string, PackageInfo>>(listing); });
    std::vector<std::string> paths;
    for (const auto& [name, info] : packages)
        for (const auto& [output, path] : info.outputs) paths.push_back(path);
    return paths;
}

NixEnv::NixEnv(const Profile& profile) : Backend(profile, kLog) {}

// The path is taken by value because the coroutine's frame must own it across the suspension.
boost::asio::awaitable<Listing> NixEnv::collect_paths_by_package_output(std::filesystem::path scratch) const {
    const auto output = co_await run_nix(profile_, NixProgram::nix_env,
                                         {"--profile", scratch.string(), "--query", "--installed", "--out-path", "--json"},
                                         "nix-env --query'ing installed packages");
    Listing listing;
    for (auto& path : nix_env_output_paths(output.standard_output)) {
        auto children = collect_children(path);
        listing.emplace(std::move(path), std::move(children));
    }
    co_return listing;
}

// `key` is an output store path from the listing above, not a package name.
boost::asio::awaitable<void> NixEnv::remove_conflicting(std::filesystem::path scratch, std::string key,
                                                        std::vector<std::filesystem::path> conflicts) const {
    const std::string scratch_text = vz::debug(scratch);
    const std::string root_path_text = vz::debug(key);
    const std::string conflicts_text = vz::debug(conflicts);
    log_.debug({log::field("temporary_profile", scratch_text), log::field("root_path", root_path_text),
                log::field("conflicts", conflicts_text)},
               "Uninstalling path from the scratch profile due to conflicts");
    co_await run_nix(profile_, NixProgram::nix_env, {"--profile", scratch.string(), "--uninstall", key},
                     fmt::format("nix-env --uninstall'ing conflicting package {}", vz::debug(key)));
}

boost::asio::awaitable<void> NixEnv::install(std::filesystem::path scratch,
                                             std::filesystem::path package) const {
    // Uses start_nix, not run_nix, so that an unsuccessful exit comes back as output and can be
    // reported with the package; the label serves only when nix-env cannot be started.
    const auto output = co_await start_nix(profile_, NixProgram::nix_env,
                                           {"--profile", scratch.string(), "--install", package.string()},
                                           fmt::format("Adding the package {} to the profile", vz::debug(package)));
    if (!output.status.success()) fail(ProfileError::add_package(package, output));
}

}  // namespace vz::profile
