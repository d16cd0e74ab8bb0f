/*
 * Pins the exact text of the findings and of the status output, terminal escapes included. The
 * functions under test take plain values, so neither Nix nor a daemon is needed. Any change to the
 * wording, the styling or the blank lines in the messages has to be made here too.
 */
#include "command/status/status.hpp"

#include "nix_conf/required_settings.hpp"

#include <gtest/gtest.h>

namespace vz::command {
namespace {

// Red and bold are opened in that order and closed in reverse: bold by a full reset, then the
// colour by the default foreground.
const std::string kError = "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m";

std::string b(const std::string& text) { return "\x1b[1m" + text + "\x1b[0m"; }

TEST(StatusFindings, NetrcPathsCompareByComponent) {
    // A doubled separator, a trailing one and an inner "." must all count as the expected path.
    for (const char* same : {"/nix/var/veltrane/netrc", "/nix/var/veltrane//netrc", "/nix/var/veltrane/netrc/",
                             "/nix/./var/veltrane/netrc"})
        EXPECT_FALSE(netrc_file_finding(same)) << same;
    EXPECT_EQ(*netrc_file_finding("/nix/var/veltrane/netrc2"),
              kError + ": Nix's `netrc-file` option is set to `" + b("/nix/var/veltrane/netrc2") +
                  "`, but should be set to `" + b("/nix/var/veltrane/netrc") + "`.\n" +
                  "Please unset `" + b("netrc-file") +
                  "` from your user's `nix.conf` and `/etc/nix/nix.custom.conf`.\n" +
                  "\x1b[32m\x1b[1mTip\x1b[0m\x1b[39m: If you need to merge your own netrc contents into Veltrane "
                  "Nix's netrc, see: https://veltrane.link/custom-netrc\n\n");
    // Without the leading separator the path is relative and lacks the root component, so it is a
    // finding.
    EXPECT_TRUE(netrc_file_finding("nix/var/veltrane/netrc"));
}

TEST(StatusFindings, EveryCacheKeyMustBeTrusted) {
    auto keys = nix_conf::cache_public_keys();
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys.front().rfind("cache.tarnwick.dev-3:", 0), 0u);
    // A foreign key goes in front, which shows that additional keys are accepted and leaves a
    // cache key at the end for the next step.
    keys.insert(keys.begin(), "cache.nixos.org-1:x");
    EXPECT_FALSE(trusted_public_keys_finding(keys));
    // Removes a cache key, not the foreign one: the list is back to eight entries, but only seven
    // of them are cache keys.
    keys.pop_back();
    const std::string finding = kError + ": Nix's `" + b("trusted-public-keys") +
                                "` option is missing Tarnwick Cache keys.\nPlease edit your user's `nix.conf` and "
                                "rename the `" + b("trusted-public-keys") + " = ...` setting to `" +
                                b("extra-trusted-public-keys") + " = ...`.\n\n";
    EXPECT_EQ(trusted_public_keys_finding(keys), finding);
    // The message does not say which keys are missing, so an empty list gives the same text as one
    // missing key.
    EXPECT_EQ(trusted_public_keys_finding({}), finding);
}

TEST(StatusFindings, OneOfTheTwoSubstitutersMustBeThere) {
    // The flag tells whether a finding is expected. The third case differs from the second only by
    // the trailing slash.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"https://cache.nixos.org", "https://install.veltrane.systems"}, false},
        {{"https://cache.tarnwick.dev"}, false},
        {{"https://cache.tarnwick.dev/"}, true},
        {{"https://cache.nixos.org"}, true},
        {{}, true},
    };
    for (const auto& [list, finding] : cases) EXPECT_EQ(substituters_finding(list).has_value(), finding);
    EXPECT_EQ(*substituters_finding({}), kError + ": Nix's `" + b("substituters") +
                                             "` option is missing Tarnwick Cache servers.\nPlease edit your user's "
                                             "`nix.conf` and rename the `" + b("substituters") +
                                             " = ...` setting to `" + b("extra-substituters") + " = ...`.\n\n");
}

TEST(StatusText, ShowsTheTokenOrTheStateThenBindingAndNote) {
    using shared::AuthenticationState;
    tarnwick_client::TokenStatus token;
    token.owner.name = "ann";
    token.auth_mechanism_name = "static-token";
    const std::string advice =
        "\nYour token may have expired. Log in again to access your cache and private flakes:\n\n"
        "    veltrane-zivi login\n\n";
    // The initialisers are state, token, binding and note. The last case pairs InvalidToken with a
    // token to show that the token's text wins and the advice stays out.
    const std::pair<shared::AuthenticationStatus, std::string> cases[] = {
        {{AuthenticationState::LoggedOut, {}, {}, {}}, "Authentication: logged-out\n"},
        {{AuthenticationState::InvalidToken, {}, {}, {}}, "Authentication: invalid-token\n" + advice},
        {{AuthenticationState::InvalidToken, {}, {}, "check later"},
         "Authentication: invalid-token\nNote: check later\n"},
        {{AuthenticationState::InvalidToken, token, "acme", {}},
         "Logged in: true\nAuth mechanism: static-token\nTarnwick user name: ann\n\n"
         "Installation is bound to Tarnwick customer: acme\n"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

}  // namespace
}  // namespace vz::command
