/*
 * Runs the whole init step against a scratch directory and checks the files it leaves, its error
 * text and its telemetry. The fixture's paths() redirects each place the step writes to, and a
 * scripted volume source reports the scratch store as mounted, so no test reaches the unlock. Each
 * test prepares the directory first and then calls run(), which builds a fresh command.
 */
#include "command/init/init_command.hpp"

#include "error/error.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/test_support.hpp"
#include "volumes/test_source.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace vz::command {
namespace {

namespace fs = std::filesystem;

class InitCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store directory has to exist: as root the step waits until it can be listed, which
        // would otherwise never end.
        fs::create_directories(dir_ / "etc-nix");
        fs::create_directories(dir_ / "nix");
        std::ofstream(dir_ / "bundle.crt") << "-----BEGIN CERTIFICATE-----\neHl6\n-----END CERTIFICATE-----\n";
    }

    // The link targets are only compared as text, so they need not exist. /bin/true stands in for
    // the settings opener and shows nothing.
    InitPaths paths() const {
        return InitPaths{dir_ / "etc-nix",
                         dir_ / "etc-nix" / "macos-keychain.crt",
                         dir_ / "locks",
                         (dir_ / "nix").string(),
                         {{dir_ / "nix/var/nix/daemon-socket/socket", "/var/run/nix-daemon.socket"},
                          {dir_ / "nix/var/veltrane/veltrane-zivi.socket", "/var/run/veltrane-zivi.socket"}},
                         certs::TrustStore{{dir_ / "bundle.crt"}},
                         "/bin/true"};
    }

    // Runs the step with the store mounted; returns the error text ("" on
    // success) and the telemetry log.
    std::pair<std::string, std::string> run(InitArgs args) {
        // The lambda captures by reference and its coroutine uses those captures, so it must
        // finish within this full expression, while the closure is still alive.
        return rt::test::run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
            orlimar_ivs::testing::FileClient telemetry(dir_ / "telemetry");
            std::string error;
            {
                // The inner block destroys the command and this recorder before telemetry.finish()
                // is awaited and the log is read.
                auto recorder = co_await telemetry.start();
                config::DaemonConfig config(config::DaemonInnerConfig{}, ServiceEndpoints::defaults(), std::nullopt);
                // Must name the same store path as paths(), or the step would take the unlock
                // branch.
                auto mounted = volumes::test::ScriptedSource::fixed({{(dir_ / "nix").string(), 100, 50}});
                InitCommand init(std::move(config), recorder, args, volumes::Volumes(std::move(mounted)),
                                 std::make_unique<volumes::dissenter::DiskArbitrationDissenter>(), paths());
                try {
                    co_await init.execute();
                } catch (const vz::Error& e) {
                    error = e.alternate();
                }
            }
            co_await telemetry.finish();
            co_return std::pair{error, telemetry.log_text()};
        }());
    }

    // Declared before dir_, which is initialised from it; members are initialised in order of
    // declaration.
    vz::test::ScratchDir scratch_{"vz-init"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(InitCommandTest, StopAfterNixConfigurationTouchesNothingElse) {
    auto [error, events] = run(InitArgs{InitPhase::NixConfiguration, false});
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(dir_ / "etc-nix" / "nix.conf"));
    EXPECT_FALSE(fs::exists(dir_ / "etc-nix" / "macos-keychain.crt"));
    // No "var" directory shows that the socket links were not reached, since replace_link() would
    // have created their parents.
    EXPECT_FALSE(fs::exists(dir_ / "nix" / "var"));
    EXPECT_EQ(events.find("wrote_certificates"), std::string::npos);
}

TEST_F(InitCommandTest, MountPhaseWritesBundleAndReplacesLinksThenReturnsDespiteKeepMounted) {
    // Sets up a stale link and a leftover temporary, both of which the step has to replace. The
    // leftover is called "socket.tmp" because that is the name replace_link() derives from
    // "socket".
    fs::create_directories(dir_ / "nix/var/nix/daemon-socket");
    fs::create_symlink("/old/target", dir_ / "nix/var/nix/daemon-socket/socket");
    std::ofstream(dir_ / "nix/var/nix/daemon-socket/socket.tmp") << "leftover";
    // With keep_mounted set, a missed stop after the mount would leave this call waiting for a
    // signal.
    auto [error, events] = run(InitArgs{InitPhase::Mount, true});
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(dir_ / "etc-nix" / "macos-keychain.crt"));
    EXPECT_EQ(fs::read_symlink(dir_ / "nix/var/nix/daemon-socket/socket"), "/var/run/nix-daemon.socket");
    EXPECT_EQ(fs::read_symlink(dir_ / "nix/var/veltrane/veltrane-zivi.socket"), "/var/run/veltrane-zivi.socket");
    EXPECT_FALSE(fs::exists(dir_ / "nix/var/nix/daemon-socket/socket.tmp"));
    // This directory did not exist before the run, so its mode comes from replace_link().
    EXPECT_EQ(fs::status(dir_ / "nix/var/veltrane").permissions(), fs::perms(0755));
    const auto wrote = events.find("\"wrote_certificates\"");
    const auto mounted = events.find("\"already_mounted\"");
    EXPECT_NE(wrote, std::string::npos);
    EXPECT_NE(mounted, std::string::npos);
    // Positions in the log stand for the order of events: the certificates come before the mount
    // check.
    EXPECT_LT(wrote, mounted);
}

TEST_F(InitCommandTest, SecondLinkFailureKeepsTheFirstAndNamesTheDirectory) {
    fs::create_directories(dir_ / "nix/var");
    // A regular file blocks the second link's parent directory, while the first link's parent can
    // still be created.
    std::ofstream(dir_ / "nix/var/veltrane") << "a file where a directory belongs";
    auto [error, events] = run(InitArgs{});
    // rfind() with position 0 matches only at the start, so this checks a prefix and leaves the
    // cause after it open.
    EXPECT_EQ(error.rfind("creating the directory structure to " + (dir_ / "nix/var/veltrane").string(), 0), 0u)
        << error;
    EXPECT_TRUE(fs::is_symlink(dir_ / "nix/var/nix/daemon-socket/socket"));
}

}  // namespace
}  // namespace vz::command
