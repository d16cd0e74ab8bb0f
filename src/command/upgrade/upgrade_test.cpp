#include "command/upgrade/daemon_binary.hpp"
#include "command/upgrade/download.hpp"
#include "command/upgrade/nix_step.hpp"
#include "command/upgrade/versions.hpp"
#include "error/error.hpp"
#include "http_client/test_server.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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
    const Url over_tls = Url::parse("https://host.example/x");
    const Url plain_loopback = Url::parse("http://127.0.0.1:8080/x");
    struct Case {
        const Url& first;
        std::string url;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {over_tls, "https://host.example/x", true},
             {plain_loopback, "http://127.0.0.1:8080/x", true},
             {plain_loopback, "http://[::1]:8080/x", true},
             {plain_loopback, "https://host.example/x", true},
             {plain_loopback, "http://host.example/x", false},
             {plain_loopback, "http://127.evil.example/x", false},
             {plain_loopback, "file:///etc/passwd", false},
             // A download that began over TLS stays on it.
             {over_tls, "http://127.0.0.1:8080/x", false},
             {over_tls, "http://host.example/x", false},
         }) {
        EXPECT_EQ(is_allowed_source(c.first, Url::parse(c.url)), c.allowed) << c.first.as_str() << " → " << c.url;
    }
}

TEST(Checks, ExecutablesAndStorePaths) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(self)), {});
    EXPECT_TRUE(is_platform_executable(image));
    EXPECT_FALSE(is_platform_executable(""));
    EXPECT_FALSE(is_platform_executable("#!/bin/sh\necho hello\n"));
    EXPECT_FALSE(is_platform_executable(image.substr(0, 10)));
    // The header and the program headers of a download cut short are intact.
    EXPECT_FALSE(is_platform_executable(image.substr(0, 4096)));
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::size_t loaded_end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) loaded_end = std::max<std::size_t>(loaded_end, segment.p_offset + segment.p_filesz);
    }
    EXPECT_TRUE(is_platform_executable(image.substr(0, loaded_end)));
    EXPECT_FALSE(is_platform_executable(image.substr(0, loaded_end - 1)));
    std::string no_program_headers = image;
    no_program_headers[offsetof(Elf64_Ehdr, e_phnum)] = 0;
    no_program_headers[offsetof(Elf64_Ehdr, e_phnum) + 1] = 0;
    EXPECT_FALSE(is_platform_executable(no_program_headers));

    EXPECT_TRUE(is_store_path("/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-2.8.0"));
    EXPECT_FALSE(is_store_path("/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-2.8.0/bin/nix"));
    EXPECT_FALSE(is_store_path("/etc/passwd"));
    EXPECT_FALSE(is_store_path("/nix/store/../../etc"));
    EXPECT_FALSE(is_store_path("/nix/store/not-a-hash"));
}

// The outermost message of the Nix step for a document served from loopback
// and the profile `profile`; empty when the step succeeds.
boost::asio::awaitable<std::string> nix_step_failure(std::string document, std::filesystem::path profile) {
    using Server = http::testing::TestServer<boost::asio::ip::tcp>;
    const Server server(co_await boost::asio::this_coro::executor, {boost::asio::ip::make_address("127.0.0.1"), 0},
                        [document](const http::testing::Seen&) { return http::testing::Reply{.body = document}; });
    const Url url = Url::parse(fmt::format("http://127.0.0.1:{}/fallback-paths.nix", server.endpoint().port()));
    try {
        co_await upgrade_nix(url, std::move(profile), shared::AuthenticationState::LoggedOut, true, std::nullopt);
    } catch (const Error& e) {
        co_return e.display();
    }
    co_return "";
}

TEST(NixStep, ANixThatCannotBeStartedFailsWithTheOperatingSystemsError) {
    test::ScratchDir scratch("nix-step");
    const std::filesystem::path profile = scratch.path() / "profile";
    std::filesystem::create_directories(profile / "bin");
    std::ofstream(profile / "bin/nix") << "#!/bin/sh\necho '{}'\n";
    std::filesystem::permissions(profile / "bin/nix", std::filesystem::perms::owner_all);
    struct Case {
        std::string document;
        std::filesystem::path profile;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{ }", scratch.path() / "missing", "No such file or directory"},
        // One argument may not be longer than 128 KiB.
        {"{ }" + std::string(200 * 1024, ' '), profile, "Argument list too long"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rt::test::run(nix_step_failure(c.document, c.profile)), c.error) << c.profile;
    }
}

}  // namespace
}  // namespace vz::command::upgrade
