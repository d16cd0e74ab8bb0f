// Making store paths valid in the local store before they are installed.

#include "config/service_hosts.hpp"
#include "logging/target.hpp"
#include "profile/error.hpp"
#include "profile/nix_command.hpp"
#include "profile/profile.hpp"
#include "runtime/time.hpp"
#include "util/debug.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vz::profile {
namespace {

constexpr log::Target kLog{"veltrane_zivi::profile"};
constexpr int kFetchAttempts = 5;
// The pause after the first failed attempt. fetch_path doubles it each time, so the second is 200
// ms and the third 400 ms.
constexpr std::chrono::milliseconds kFirstPause{100};

}  // namespace

std::string download_source(AuthenticationState auth_state) {
    // Only LoggedIn selects the cache host; every other state falls to the install host.
    const auto host = auth_state == AuthenticationState::LoggedIn ? config::kTarnwickCacheHost : config::kInstallHost;
    return fmt::format("https://{}", host);
}

// Fetches one package at a time, in list order. A failure thrown by fetch_path ends the loop, so
// later packages are not tried.
boost::asio::awaitable<void> Profile::fetch_all_packages(std::filesystem::path scratch_dir,
                                                         AuthenticationState auth_state) const {
    const std::string scratch_dir_text = vz::debug(scratch_dir);
    const std::string auth_state_text = vz::debug(auth_state);
    auto span = kLog.info_span("fetch_all_packages", {log::field("scratch_dir", scratch_dir_text),
                                                      log::field("auth_state", auth_state_text)})
                    .enter();
    for (std::size_t n = 0; n < packages.size(); ++n) {
        // The index keeps the links apart: the first package gets pkg-0, the second pkg-1.
        const auto out_link = scratch_dir / fmt::format("pkg-{}", n);
        const std::string path_text = vz::debug(packages[n]);
        const std::string out_link_text = vz::debug(out_link);
        auto inner = kLog.info_span("fetch_path", {log::field("path", path_text), log::field("scratch", out_link_text),
                                                   log::field("auth_state", auth_state_text)})
                         .enter();
        co_await fetch_path(packages[n], out_link, auth_state);
    }
}

// `scratch` is here the link to create, not the scratch directory. A path that already verifies
// returns early with no link made, so a missing link does not mean that the fetch failed.
boost::asio::awaitable<void> Profile::fetch_path(std::filesystem::path path,
                                                 std::filesystem::path scratch,
                                                 AuthenticationState auth_state) const {
    const auto verified =
        co_await start_nix(*this, NixProgram::nix,
                           {"store", "verify", "--option", "narinfo-cache-negative-ttl", "0", "--recursive", path.string()},
                           fmt::format("Verifying {} in the local store", vz::debug(path)));
    if (verified.status.success()) co_return;

    const std::string source = download_source(auth_state);
    auto pause = std::chrono::duration_cast<rt::Duration>(kFirstPause);
    for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
        // Nix remembers for a while that a cache lacked a path. A lifetime of 0 for such answers
        // makes each attempt ask again; otherwise a remembered miss could make the retries
        // pointless.
        const auto copied = co_await start_nix(*this, NixProgram::nix,
                                               {"copy", "--option", "narinfo-cache-negative-ttl", "0", "--from", source,
                                                path.string(), "--out-link", scratch.string()},
                                               fmt::format("Fetching {} from the cache", vz::debug(path)));
        if (copied.status.success()) co_return;
        kLog.warn({log::field("attempts", attempt)}, "Could not fetch {} from {}, retrying...", path.string(), source);
        co_await rt::sleep(pause);
        pause *= 2;
    }
    // Reached only when all five attempts ended with a failing status; a copy that succeeds leaves
    // through the co_return in the loop.
    fail(ProfileError::cache_fetch(path));
}

}  // namespace vz::profile
