/*
 * Picks the directory of Nix's programs by looking for them under a root directory, and stops
 * waiting after a time bound even if the file system hangs. The look runs on a separate thread
 * that hands its answer back through a promise. A late or empty answer is logged and replaced with
 * the default profile.
 */
#include "nix_proto/nix_bin.hpp"

#include "logging/target.hpp"

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace vz {
namespace {

constexpr std::string_view kNixosBin = "/run/current-system/sw/bin";
constexpr std::string_view kProfileBin = "/nix/var/nix/profiles/default/bin";

constexpr log::Target kLog{"veltrane_zivi"};

// The leading slash is stripped because joining an absolute path would discard `root`: /tmp/r and
// /etc/NIXOS give /tmp/r/etc/NIXOS. With the error code, a failed check counts as absent and
// throws no filesystem error on the detached thread, where an uncaught exception would end the
// program.
bool exists(const std::filesystem::path& root, std::string_view path) {
    std::error_code ec;
    return std::filesystem::exists(root / std::filesystem::path(path).relative_path(), ec);
}

bool holds_nix(const std::filesystem::path& root, std::string_view dir) {
    return exists(root, dir) && exists(root, std::string(dir) + "/nix");
}

std::optional<std::string_view> probe(const std::filesystem::path& root) {
    if (exists(root, "/etc/NIXOS") && holds_nix(root, kNixosBin)) return kNixosBin;
    if (holds_nix(root, kProfileBin)) return kProfileBin;
    return std::nullopt;
}

}  // namespace

std::string_view default_nix_bin_location(const std::filesystem::path& root, std::chrono::milliseconds bound) {
    // The look runs on a thread of its own that is left behind if it does not
    // end in time: a file system that never answers cannot be interrupted.
    auto answer = std::make_shared<std::promise<std::optional<std::string_view>>>();
    auto answered = answer->get_future();
    // The thread shares the promise and has its own copy of `root`, so it can still finish after
    // this function has returned.
    std::thread([answer, root] { answer->set_value(probe(root)); }).detach();
    if (answered.wait_for(bound) != std::future_status::ready) {
        kLog.error("Looking for the Nix binary under {} did not end within {} ms; assuming {}. Please specify the "
                   "path to the directory containing the `nix` program via the `--nix-bin` flag.",
                   (root / std::filesystem::path(kProfileBin).relative_path()).string(), bound.count(), kProfileBin);
        return kProfileBin;
    }
    if (auto found = answered.get()) return *found;
    kLog.error(
        "Nix binary did not exist at {}/nix (NixOS) or {}/nix (Linux and macOS); the "
        "veltrane-zivi controlled Nix daemon will not work. Please specify the path to the "
        "directory containing the `nix` program via the `--nix-bin` flag.",
        kNixosBin, kProfileBin);
    return kProfileBin;
}

}  // namespace vz
