/*
 * Pins the exact text of `version_text` by feeding it hand-built `VersionInfo` values, so no
 * daemon or network is needed. The cases cover the comparison with the latest release, an offline
 * daemon, daemon and client that differ, and the feature list.
 */
#include "command/version/version.hpp"

#include "version_check/version_check.hpp"

#include <gtest/gtest.h>

namespace vz::command {
namespace {

std::optional<Version> v(const char* text) { return Version::parse(text); }

// The client is fixed at 3.20.0, so a test picks the relation between the two sides through
// `daemon` alone. The versions go both into the reply and into the top-level fields, as
// `VersionInfo::create` would leave them.
VersionInfo with_daemon(std::optional<Version> daemon, std::optional<Version> latest,
                        std::vector<std::string> features = {}) {
    VersionInfo info;
    info.daemon_info = shared::DaemonInfoResponse{{}, std::move(features), daemon, latest};
    info.client_version = v("3.20.0");
    info.daemon_version = daemon;
    info.latest_version = latest;
    return info;
}

TEST(VersionText, ComparesTheCurrentVersionWithTheLatest) {
    const std::string head = "Veltrane Zivi daemon version: 3.20.0\nVeltrane Zivi client version: 3.20.0\n";
    const std::string latest = "\nYou are running the latest version of Veltrane Nix.\n";
    // An unknown latest version adds nothing after the two version lines. A latest of 3.19.9,
    // older than the running 3.20.0, still reads as up to date; only the newer 3.21.0 brings the
    // upgrade advice.
    const std::pair<VersionInfo, std::string> cases[] = {
        {with_daemon(v("3.20.0"), std::nullopt), head},
        {with_daemon(v("3.20.0"), v("3.20.0")), head + latest},
        {with_daemon(v("3.20.0"), v("3.19.9")), head + latest},
        {with_daemon(v("3.20.0"), v("3.21.0")),
         head + "Latest version: 3.21.0\n\nA new version of Veltrane Nix is available. " +
             upgrade_instruction(false) + "\n"},
    };
    for (const auto& [info, text] : cases) EXPECT_EQ(version_text(info, false), text);
}

TEST(VersionText, OfflineDaemonComparesTheClientAndNotesNoMismatch) {
    VersionInfo info;
    info.client_version = v("3.20.0");
    info.latest_version = v("3.21.0");
    // With no daemon version the client's 3.20.0 is what gets compared with 3.21.0. The whole text
    // is matched, so a stray mismatch note would fail the test.
    EXPECT_EQ(version_text(info, true),
              "Veltrane Zivi daemon version: offline\nVeltrane Zivi client version: 3.20.0\n"
              "Latest version: 3.21.0\n\nA new version of Veltrane Nix is available. "
              "Please update Veltrane Nix by updating the `veltrane` flake input and rebuilding your system.\n\n"
              "For more information, see: https://veltrane.link/update\n");
}

TEST(VersionText, NotesWhichSideIsNewerAlsoForBuildMetadata) {
    // Build metadata has no rank in semantic versioning precedence, yet 3.20.0+b1 must count as
    // newer than the client's plain 3.20.0 here.
    const std::pair<const char*, const char*> cases[] = {{"3.21.0", "daemon"}, {"3.19.0", "client"},
                                                         {"3.20.0+b1", "daemon"}};
    for (const auto& [daemon, newer] : cases) {
        const auto text = version_text(with_daemon(v(daemon), std::nullopt), false);
        const std::string older = std::string(newer) == "daemon" ? "client" : "daemon";
        EXPECT_NE(text.find(std::string("\n\nNote: the Veltrane Nix ") + newer + " is newer than the " + older +
                            ". For best results, use matching client and daemon versions.\n"),
                  std::string::npos)
            << text;
    }
}

TEST(VersionText, ListsEnabledFeaturesSortedEvenWithoutADaemonVersion) {
    // The features come from `daemon_info`, which is present although its version is not. They go
    // in as zeta, alpha and must come out sorted, each between the terminal codes for bold and
    // reset.
    const auto text = version_text(with_daemon(std::nullopt, std::nullopt, {"zeta", "alpha"}), false);
    EXPECT_EQ(text,
              "Veltrane Zivi daemon version: offline\nVeltrane Zivi client version: 3.20.0\n"
              "\nThe following features are enabled:\n\n * \x1b[1malpha\x1b[0m\n * \x1b[1mzeta\x1b[0m\n"
              "\nVisit https://veltrane.link/features for more information.\n");
}

}  // namespace
}  // namespace vz::command
