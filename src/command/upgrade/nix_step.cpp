/*
 * Upgrades Nix in a profile: downloads a Nix expression, has the profile's current `nix` evaluate
 * it to a JSON map from system to store path, and installs the path for this system. Each step
 * needs the result of the one before, and a failure throws before the installation begins.
 */
#include "command/upgrade/nix_step.hpp"

#include "command/upgrade/download.hpp"
#include "error/error.hpp"
#include "json/read.hpp"
#include "logging/target.hpp"
#include "nix_proto/path.hpp"
#include "process/command.hpp"
#include "profile/profile.hpp"
#include "util/debug.hpp"
#include "util/standard_output.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <system_error>

namespace vz::command::upgrade {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::upgrade"};
constexpr std::string_view kStoreDir = "/nix/store";

// The operating system's error of a program that could not be started, as
// the outermost message (the spawn report wraps it).
Error start_failure(const Error& failure) {
    // Rebuilt from the code alone, so the message is the system's own text without the prefix of
    // the original error.
    if (const auto* os_error = failure.find<std::system_error>()) return Error::from(std::system_error(os_error->code()));
    return failure;
}

}  // namespace

bool is_store_path(const std::filesystem::path& path) {
    // The parent must be the store itself, so a path to a file inside a package is refused. The
    // second test is needed for "/nix/store/..", whose parent is also "/nix/store".
    if (path.parent_path() != kStoreDir || path.lexically_normal() != path) return false;
    try {
        (void)nix_proto::StorePath::new_from_base_name(path.filename().native());
        return true;
    } catch (const nix_proto::StorePathError&) {
        return false;
    }
}

boost::asio::awaitable<void> upgrade_nix(Url tools_url, std::filesystem::path profile,
                                         shared::AuthenticationState auth_state, bool home_from_environment,
                                         std::optional<std::filesystem::path> one_history_home) {
    auto span = kLog.info_span("upgrade_nix").enter();
    write_standard_output("Upgrading Veltrane Nix...\n");
    const std::string document = co_await download(std::move(tools_url), kMaxDownloadSize);

    // The document comes from the network: it is evaluated purely, so it can
    // neither read local files nor build anything to import.
    process::Command evaluation(profile / "bin/nix");
    evaluation.args({"eval", "--option", "pure-eval", "true", "--option", "allow-import-from-derivation", "false",
                     "--expr"});
    // The document is the operand of `--expr`, so it has to follow that option directly.
    evaluation.arg(document);
    evaluation.arg("--json");
    // Should this coroutine be destroyed while it waits, the evaluation is killed with it.
    evaluation.set_stdin(process::Stdio::null).kill_on_drop(true);
    // When HOME was not taken from the environment, the child must not see the variable either.
    if (!home_from_environment) evaluation.env_remove("HOME");
    process::Output output;
    try {
        output = co_await evaluation.output();
    } catch (...) {
        throw start_failure(current_error());
    }
    if (!output.status.success()) throw Error("Upgrading Nix failed to evaluate the upgrade-to paths.");

    // An object such as {"x86_64-linux": "/nix/store/..."} is expected; only the entry for this
    // system is used.
    const auto paths = json::from_text<std::map<std::string, std::string>>(output.standard_output);
    const auto found = paths.find(std::string(kNixSystem));
    if (found == paths.end()) throw Error(fmt::format("Upgrade-to paths did not include a path for {}", kNixSystem));
    const std::filesystem::path store_path(found->second);
    // The path comes from the downloaded document, so its form is checked before it is printed as
    // the target or handed to the installation.
    if (!is_store_path(store_path))
        throw Error(fmt::format("The upgrade-to path for {} is not a store path: {}", kNixSystem, vz::debug(store_path)));

    write_standard_output(fmt::format("Upgrading Nix to {}\n", vz::debug(store_path)));
    vz::profile::Profile installation{profile, profile, {store_path}, home_from_environment,
                                      std::move(one_history_home)};
    co_await installation.install_packages(auth_state, true);
}

}  // namespace vz::command::upgrade
