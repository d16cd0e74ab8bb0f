#pragma once
// The newest published release: fetched from the install host every 1800 s
// while the daemon runs, and on demand; plus the NixOS test and the upgrade
// instructions that go with it.

#include "runtime/cancellation_token.hpp"
#include "runtime/single_flight.hpp"
#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vz {

inline constexpr std::chrono::seconds kVersionCheckInterval{1800};
inline constexpr std::chrono::seconds kVersionFetchTimeout{5};
// The version document is a few bytes; a longer reply is refused.
inline constexpr std::uint64_t kVersionReplyLimit = 64 * 1024;

// The install host's version document: {"version": "…"} (named apart from the
// semantic Version of util).
struct PublishedVersion {
    std::string version;
    friend bool operator==(const PublishedVersion&, const PublishedVersion&) = default;
};

class VersionCheck {
public:
    // The version URL is `install_address` + "/veltrane-zivi/stable/macOS".
    explicit VersionCheck(Url install_address);

    const Url& url() const noexcept { return url_; }

    // The last version fetched successfully; never fetches.
    std::optional<std::string> get_version() const;
    // One request; does not touch the stored version. Throws an Error report.
    boost::asio::awaitable<PublishedVersion> fetch_now() const;
    // Fetches and stores, logging the outcome; never fails.
    boost::asio::awaitable<void> update();
    // update(), then get_version(). Callers that come while such a fresh
    // check runs share it instead of starting their own; it goes on while any
    // of them waits.
    boost::asio::awaitable<std::optional<std::string>> get_fresh_version();
    // Refreshes at once and every 1800 s until `token` fires.
    boost::asio::awaitable<void> execute(rt::CancellationToken token);

private:
    // The last version fetched and the throttle of failed checks, shared
    // with the checks under way.
    struct Latest;

    static boost::asio::awaitable<PublishedVersion> fetch(Url url);
    static boost::asio::awaitable<void> update_latest(Url url, std::shared_ptr<Latest> latest);
    static std::optional<std::string> read(const Latest& latest);
    // update_latest(), then read().
    static boost::asio::awaitable<std::optional<std::string>> updated(Url url, std::shared_ptr<Latest> latest);

    Url url_;
    std::shared_ptr<Latest> latest_;
    rt::SingleFlight<std::optional<std::string>> fresh_checks_;
};

// Whether /etc/NIXOS exists or `executable` lies in the Nix store.
bool maybe_running_on_nixos(const std::filesystem::path& nixos_marker = "/etc/NIXOS",
                            std::optional<std::filesystem::path> executable = std::nullopt);
// The upgrade advice, lines joined by line feeds without a final one: the
// flake advice on NixOS, the command-line advice elsewhere.
std::string upgrade_instruction(bool on_nixos);
// upgrade_instruction() for this host.
std::string get_upgrade_instruction();

}  // namespace vz
