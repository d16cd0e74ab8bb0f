/*
 * Checks the two settings blocks as plain values, with no writer, files or flags service involved.
 * The block tests compare the names in order and then single values, while the table-driven ones
 * feed small inputs to the helpers the blocks are built from. Host names are taken from the
 * configuration constants, but paths and setting names are spelled out, so changing one of those
 * makes a test fail.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "config/service_hosts.hpp"
#include "nix_conf/required_settings.hpp"
#include "nix_conf/user_overridable_settings.hpp"

namespace vz::nix_conf {
namespace {

// Keeps the entry order, so comparing the result checks the order of the block as well as its
// contents.
std::vector<std::string> names_of(const NixConfig& config) {
    std::vector<std::string> names;
    for (const auto& [name, value] : config.entries()) names.push_back(name);
    return names;
}

TEST(UserOverridableSettings, BlockInOrder) {
    NixConfig block = user_overridable_settings(0, 8);
    EXPECT_EQ(names_of(block),
              (std::vector<std::string>{"always-allow-substitutes", "bash-prompt-prefix", "eval-cores",
                                        "extra-nix-path", "max-jobs", "lazy-trees"}));
    // The value holds the four characters \040, not a space. The 11 characters of "(nix:$name)"
    // plus these 4 give the 15 checked next.
    EXPECT_EQ(*block.find("bash-prompt-prefix"), "(nix:$name)\\040");
    EXPECT_EQ(block.find("bash-prompt-prefix")->size(), 15U);
    EXPECT_EQ(*block.find("extra-nix-path"),
              "nixpkgs=flake:https://" + std::string(config::kTarnwickFrontendHost) +
                  "/f/VeltraneSystems/nixpkgs-weekly/*.tar.gz");
}

TEST(UserOverridableSettings, EvalCoresIsTheSmallerOfCountAndCap) {
    struct Case {
        std::uint8_t cap;
        unsigned processors;
        const char* expected;
    };
    // Either side can be the limit: cap 4 with 2 processors gives 2, and cap 255 with 12 gives 12.
    // Cap 0 always wins and gives 0.
    const Case cases[] = {{0, 8, "0"}, {4, 8, "4"}, {4, 2, "2"}, {255, 12, "12"}, {6, 8, "6"}};
    for (const auto& c : cases) {
        EXPECT_EQ(*user_overridable_settings(c.cap, c.processors).find("eval-cores"), c.expected)
            << int(c.cap) << " " << c.processors;
    }
    EXPECT_GE(configured_processor_count(), 1U);
}

TEST(ExternalBuilderConfLine, Arguments) {
    using config::BuilderConfig;
    struct Case {
        BuilderConfig builder;
        std::string args;
    };
    // An absent value leaves out its option altogether, while 0 and -2 are present and are passed
    // on unchanged. Memory comes before the processor count when both are set.
    const Case cases[] = {
        {BuilderConfig{}, R"(["builder"])"},
        {BuilderConfig{.memory_bytes = 0}, R"(["builder","--memory-size","0"])"},
        {BuilderConfig{.memory_bytes = 8589934592}, R"(["builder","--memory-size","8589934592"])"},
        {BuilderConfig{.memory_bytes = 1, .cpu_count = -2},
         R"(["builder","--memory-size","1","--cpu-count","-2"])"},
        {BuilderConfig{.cpu_count = 4}, R"(["builder","--cpu-count","4"])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(external_builder_conf_line(c.builder),
                  R"([{"args":)" + c.args +
                      R"(,"program":"/usr/local/bin/veltrane-zivi","systems":["aarch64-linux","x86_64-linux"]}])");
    }
}

// The builder is on only when both sides agree; either one alone can turn it off.
TEST(NativeLinuxBuilder, NeedsFlagAndFileToAgree) {
    using config::BuilderConfigState;
    config::BuilderConfig enabled{BuilderConfigState::Enabled};
    config::BuilderConfig disabled{BuilderConfigState::Disabled};
    EXPECT_TRUE(native_linux_builder_enabled(ExternalBuildersState::Allowed, enabled));
    EXPECT_TRUE(native_linux_builder_enabled(ExternalBuildersState::Enabled, enabled));
    EXPECT_FALSE(native_linux_builder_enabled(ExternalBuildersState::Disabled, enabled));
    EXPECT_FALSE(native_linux_builder_enabled(ExternalBuildersState::Enabled, disabled));
}

// Default inputs mean logged out with both flags off, so the install host is the substituter and
// "external-builders" is missing from the names.
TEST(RequiredSettings, LoggedOutWithoutFlags) {
    NixConfig block = required_settings(RequiredInputs{}, config::BuilderConfig{});
    EXPECT_EQ(names_of(block),
              (std::vector<std::string>{"extra-experimental-features", "netrc-file", "extra-substituters",
                                        "extra-trusted-substituters", "extra-trusted-public-keys",
                                        "upgrade-nix-store-path-url", "ssl-cert-file"}));
    const std::string cache = "https://" + std::string(config::kTarnwickCacheHost);
    const std::string install = "https://" + std::string(config::kInstallHost);
    EXPECT_EQ(*block.find("extra-experimental-features"), "nix-command flakes");
    EXPECT_EQ(*block.find("netrc-file"), "/nix/var/veltrane/netrc");
    EXPECT_EQ(*block.find("extra-substituters"), install);
    EXPECT_EQ(*block.find("extra-trusted-substituters"), cache + " " + install);
    EXPECT_EQ(*block.find("upgrade-nix-store-path-url"), install + "/veltrane-nix/stable/fallback-paths.nix");
    EXPECT_EQ(*block.find("ssl-cert-file"), "/etc/nix/macos-keychain.crt");
    const std::string& keys = *block.find("extra-trusted-public-keys");
    // Checks only that each number from 3 to 10 occurs with its host prefix, not the key text
    // behind it.
    for (int n = 3; n <= 10; ++n) {
        EXPECT_NE(keys.find(std::string(config::kTarnwickCacheHost) + "-" + std::to_string(n) + ":"),
                  std::string::npos);
    }
    // Seven separators for eight keys, which also rules out a leading or trailing space.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), ' '), 7);
}

TEST(RequiredSettings, LoggedInWithBuilderAndProvenance) {
    RequiredInputs inputs{.native_linux_builder = true, .provenance = true, .include_twc = false};
    NixConfig block = required_settings(inputs, config::BuilderConfig{});
    // The builder line must lead the block, ahead of the experimental features that switch it on.
    EXPECT_EQ(block.entries().front().first, "external-builders");
    EXPECT_EQ(*block.find("extra-experimental-features"), "nix-command flakes external-builders provenance");
    EXPECT_EQ(*block.find("extra-substituters"), "https://" + std::string(config::kTarnwickCacheHost));
    // Only the substituter depends on the login state.
    NixConfig logged_out = required_settings(RequiredInputs{.native_linux_builder = true, .provenance = true},
                                             config::BuilderConfig{});
    // logged_out leaves include_twc at its default of true, so the two blocks differ in login
    // state but not in flags.
    EXPECT_EQ(*block.find("extra-trusted-substituters"), *logged_out.find("extra-trusted-substituters"));
    EXPECT_EQ(*block.find("extra-trusted-public-keys"), *logged_out.find("extra-trusted-public-keys"));
}

// Without the builder, "provenance" follows "flakes" directly and the builder setting is absent
// rather than empty.
TEST(RequiredSettings, ProvenanceWithoutBuilder) {
    NixConfig block = required_settings(RequiredInputs{.provenance = true}, config::BuilderConfig{});
    EXPECT_EQ(*block.find("extra-experimental-features"), "nix-command flakes provenance");
    EXPECT_EQ(block.find("external-builders"), nullptr);
}

}  // namespace
}  // namespace vz::nix_conf
