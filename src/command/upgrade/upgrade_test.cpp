#include "command/upgrade/daemon_binary.hpp"
#include "command/upgrade/download.hpp"
#include "command/upgrade/nix_step.hpp"
#include "command/upgrade/versions.hpp"
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vz::command::upgrade {
namespace {

using Opt = std::optional<std::string>;

struct VersionCase {
    Opt version, daemon, tools;
    std::string daemon_tag, tools_tag;  // empty: refused
    std::string refusal;
};

class Versions : public ::testing::TestWithParam<VersionCase> {};

const std::string kInvalid =
    "Invalid version parameters provided - You must provide `--version` or `--tools` and `--daemon`.";
const std::string kRevPr = "--version cannot take the form rev/{rev-hash} or pr/{pr-number}";

TEST_P(Versions, SelectsTagsOrRefuses) {
    const auto& c = GetParam();
    if (c.refusal.empty()) {
        EXPECT_EQ(validate_normalize_versions(c.version, c.daemon, c.tools),
                  std::make_pair(c.daemon_tag, c.tools_tag));
    } else {
        try {
            validate_normalize_versions(c.version, c.daemon, c.tools);
            FAIL();
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), c.refusal);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Versions,
    ::testing::Values(VersionCase{{}, {}, {}, "stable", "stable", ""},
                      VersionCase{"3.20.0", {}, {}, "tag/v3.20.0", "tag/v3.20.0", ""},
                      VersionCase{"v3.20.0", {}, {}, "tag/v3.20.0", "tag/v3.20.0", ""},
                      VersionCase{"", {}, {}, "tag/v", "tag/v", ""},
                      VersionCase{"stable", {}, {}, "stable", "stable", ""},
                      VersionCase{"revision", {}, {}, "tag/vrevision", "tag/vrevision", ""},
                      VersionCase{"prerelease", {}, {}, "tag/vprerelease", "tag/vprerelease", ""},
                      VersionCase{"pr/12", {}, {}, "", "", kRevPr}, VersionCase{"rev/", {}, {}, "", "", kRevPr},
                      VersionCase{"rev/abc", {}, {}, "", "", kRevPr},
                      VersionCase{{}, "v2.0", "1.0", "tag/v2.0", "tag/v1.0", ""},
                      VersionCase{{}, "rev/abc", "pr/7", "rev/abc", "pr/7", ""},
                      VersionCase{{}, {}, "1.0", "", "", kInvalid}, VersionCase{{}, "1.0", {}, "", "", kInvalid},
                      VersionCase{"1.0", {}, "1.0", "", "", kInvalid}));

class IvsHost : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("IVS_HOST"); }
};

TEST_F(IvsHost, AddressesUseTheHostAndRefuseAnythingButHostAndPort) {
    ::unsetenv("IVS_HOST");
    EXPECT_EQ(ivs_system_url("veltrane-zivi", "stable").as_str(), "https://install.veltrane.systems/veltrane-zivi/stable/macOS");
    ::setenv("IVS_HOST", "", 1);
    EXPECT_EQ(ivs_nix_src_url("tag/v3.20.0").as_str(),
              "https://install.veltrane.systems/veltrane-nix/tag/v3.20.0/fallback-paths.nix");
    ::setenv("IVS_HOST", "127.0.0.1:8443", 1);
    EXPECT_EQ(ivs_system_url("veltrane-zivi", "tag/v1").as_str(), "https://127.0.0.1:8443/veltrane-zivi/tag/v1/macOS");
    for (const char* bad : {"evil.example/x?", "user@host", "host/path", "a b", "host:99999"}) {
        ::setenv("IVS_HOST", bad, 1);
        try {
            ivs_system_url("veltrane-zivi", "stable");
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "failed to construct ivs url") << bad;
        }
    }
}

TEST(Addresses, CredentialsNeverReachRecordedTextAndOnlyHttpsIsFetched) {
    EXPECT_EQ(without_credentials(Url::parse("https://user:secret@host.example/a/b")), "https://host.example/a/b");
    EXPECT_EQ(without_credentials(Url::parse("https://host.example/a@b")), "https://host.example/a@b");
    EXPECT_TRUE(is_allowed_source(Url::parse("https://host.example/x")));
    EXPECT_TRUE(is_allowed_source(Url::parse("http://127.0.0.1:8080/x")));
    EXPECT_TRUE(is_allowed_source(Url::parse("http://[::1]:8080/x")));
    EXPECT_FALSE(is_allowed_source(Url::parse("http://host.example/x")));
    EXPECT_FALSE(is_allowed_source(Url::parse("http://127.evil.example/x")));
    EXPECT_FALSE(is_allowed_source(Url::parse("file:///etc/passwd")));
}

TEST(Checks, ExecutablesAndStorePaths) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(self)), {});
    EXPECT_TRUE(is_platform_executable(image));
    EXPECT_FALSE(is_platform_executable(""));
    EXPECT_FALSE(is_platform_executable("#!/bin/sh\necho hello\n"));
    EXPECT_FALSE(is_platform_executable(image.substr(0, 10)));

    EXPECT_TRUE(is_store_path("/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-2.8.0"));
    EXPECT_FALSE(is_store_path("/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-2.8.0/bin/nix"));
    EXPECT_FALSE(is_store_path("/etc/passwd"));
    EXPECT_FALSE(is_store_path("/nix/store/../../etc"));
    EXPECT_FALSE(is_store_path("/nix/store/not-a-hash"));
}

}  // namespace
}  // namespace vz::command::upgrade
