/*
 * Runs the store volume's unlock and mount against fake programs, so that no real keychain or disk
 * is touched. Shell scripts stand in for diskutil and mount_apfs: they append their arguments to
 * one log and exit with codes the test picks, while lambdas stand in for the two password lookups.
 * A test builds both, drives the mount to its end, then compares the outcome text with the log and
 * with the password the fake diskutil read. The last two tests need no scripts and check the
 * record's text forms and the plist parser directly.
 */
#include "unlock/disk_info.hpp"
#include "error/error.hpp"
#include "unlock/error.hpp"
#include "unlock/unlock.hpp"

#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vz::unlock {
namespace {

namespace fs = std::filesystem;

// The integer entry after DeviceNode shows that keys of other types are passed over; /dev/disk3s7
// is the device the plain mount is later expected to name.
constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>DeviceNode</key><string>/dev/disk3s7</string><key>Other</key><integer>1</integer></dict></plist>)";

// Fixture whose scripts, log and captured input live in one scratch directory, so runs within a
// test share the log while separate tests do not.
class UnlockTest : public ::testing::Test {
protected:

    // Fake diskutil and mount_apfs that log their arguments (and what unlock
    // reads on standard input) and exit with the given codes.
    Programs fakes(int unlock_code, int mount_code, std::string_view info = kInfoPlist) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a script can read it.
        std::ofstream(dir_ / "info.plist") << info;
        // The first argument picks the branch: apfs saves standard input and exits with
        // unlock_code, info prints the plist and ends with cat's own status. The log is appended
        // to, so it keeps the order of calls across both programs, whereas stdin is overwritten
        // and holds the last password. "$*" joins arguments with spaces, so "Nix Store" appears in
        // the log without a sign that it was one argument.
        script("diskutil", "echo \"diskutil $*\" >> '" + (dir_ / "calls").string() + "'\n" +
                               "case \"$1\" in apfs) cat > '" + (dir_ / "stdin").string() + "'; exit " +
                               std::to_string(unlock_code) + ";; info) cat '" + (dir_ / "info.plist").string() +
                               "';; esac\n");
        script("mount_apfs", "echo \"mount_apfs $*\" >> '" + (dir_ / "calls").string() + "'\nexit " +
                                 std::to_string(mount_code) + "\n");
        return Programs{dir_ / "diskutil", dir_ / "mount_apfs"};
    }
    void script(const std::string& name, const std::string& body) {
        std::ofstream(dir_ / name) << "#!/bin/sh\n" << body;
        // Programs are run by path, so the script needs its execute bit; a newly written file has
        // none.
        fs::permissions(dir_ / name, fs::perms::owner_all);
    }
    // A file that was never written reads as the empty string, the same as an empty one; use
    // fs::exists to tell them apart.
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Each flag decides whether that lookup yields a password or throws. The second lambda is a
    // coroutine that reads its flag through the closure, so the std::function holding it must
    // outlive the await.
    static PasswordLookups lookups(bool native_ok, bool transitory_ok) {
        return PasswordLookups{
            [native_ok](std::string_view, std::string_view service, std::string_view account) {
                // Thrown as a plain Error, which outcome() does not catch: a test sees its text
                // only if the code under test turns it into an UnlockError.
                if (!native_ok) throw vz::Error("native: no item");
                // The password is built from the arguments, so the captured standard input reveals
                // which service and account were asked for.
                return SecretString(std::string(service) + "|" + std::string(account));
            },
            [transitory_ok](std::string, std::string) -> boost::asio::awaitable<SecretString> {
                if (!transitory_ok) throw vz::Error("security: no item");
                co_return SecretString(std::string("from-security"));
            }};
    }
    // The unlock's error text, or "ok".
    static std::string outcome(boost::asio::awaitable<void> mounting) {
        // The awaitable is passed as a parameter and not captured, so the coroutine's own frame
        // keeps it alive. Exceptions other than UnlockError leave through run().
        return rt::test::run([](boost::asio::awaitable<void> awaited) -> boost::asio::awaitable<std::string> {
            try {
                co_await std::move(awaited);
            } catch (const UnlockError& e) {
                co_return std::string(e.what());
            }
            co_return std::string("ok");
        }(std::move(mounting)));
    }
    // The record, the lookups and the programs are gone before the mount runs.
    static boost::asio::awaitable<void> start(PasswordLookups passwords, Programs programs) {
        return Unlock::create(std::nullopt).unlock_mount(passwords, programs);
    }
    static std::string run(PasswordLookups passwords, Programs programs) {
        // Kept as a statement of its own: by its end the parameters of start() are destroyed, so
        // an awaitable that merely referred to them would be caught using dead objects.
        auto mounting = start(std::move(passwords), std::move(programs));
        return outcome(std::move(mounting));
    }

    // Must stay ahead of dir_, which is initialised from it; members are built in the order they
    // are declared.
    vz::test::ScratchDir scratch_{"vz-unlock"};
    const fs::path dir_ = scratch_.path();
};

// A single logged call proves that a successful unlock ends the work, with no info query and no
// mount_apfs. The transitory lookup would throw here, so the password must be the native one.
TEST_F(UnlockTest, UnlocksWithThePasswordAndOneLineFeed) {
    EXPECT_EQ(run(lookups(true, false), fakes(0, 0)), "ok");
    EXPECT_EQ(read("calls"), "diskutil apfs unlockVolume Nix Store -mountpoint /nix -stdinpassphrase\n");
    EXPECT_EQ(read("stdin"), "Nix Store|Nix Store\n");
}

TEST_F(UnlockTest, FallsBackToTheSecurityToolThenToAPlainMount) {
    // Native fails and the security password is used, then unlocking exits with 1. The mount still
    // counts as a success, because mount_apfs exits with 0 on the device taken from the plist.
    EXPECT_EQ(run(lookups(false, true), fakes(1, 0)), "ok");
    EXPECT_EQ(read("stdin"), "from-security\n");
    EXPECT_EQ(read("calls"),
              "diskutil apfs unlockVolume Nix Store -mountpoint /nix -stdinpassphrase\n"
              "diskutil info -plist Nix Store\n"
              "mount_apfs /dev/disk3s7 /nix\n");
}

TEST_F(UnlockTest, ReportsTheRightFailure) {
    EXPECT_EQ(run(lookups(false, false), fakes(0, 0)), "Keychain error: native: no item");
    // Has to come before the next run, since the runs share the directory and the later ones
    // create the log.
    EXPECT_FALSE(fs::exists(dir_ / "calls")) << "no diskutil without a password";
    // Unlocking exits with 1 and mounting with 2: the error reported is that of the last step, not
    // the one that led to the fallback.
    EXPECT_EQ(run(lookups(true, true), fakes(1, 2)), "Command failed with: exit status: 2");
    // The mount would succeed with 0, but it cannot be tried without a device node, so the parse
    // error is what surfaces.
    EXPECT_EQ(run(lookups(true, true), fakes(1, 0, "<plist><dict></dict></plist>")),
              "Parsing diskutil plist output failed: missing field `DeviceNode`");
}

TEST(UnlockRecord, AccountAndDebugForm) {
    EXPECT_EQ(Unlock::create("ABC").fs_id(), "fs:ABC");
    EXPECT_EQ(Unlock::create(std::nullopt).debug(),
              R"(Unlock { volume_name: "Nix Store", fs_id: "Nix Store", mount_point: "/nix" })");
}

TEST(DiskInfo, NeedsADictionaryWithAStringDeviceNode) {
    EXPECT_EQ(parse_device_node(kInfoPlist), "/dev/disk3s7");
    // The three inputs fail at different depths: no plist at all, a root that is an array, and a
    // DeviceNode that is present but an integer.
    for (std::string_view bad : {"not a plist", "<plist><array/></plist>",
                                 "<plist><dict><key>DeviceNode</key><integer>3</integer></dict></plist>"})
        EXPECT_THROW(parse_device_node(bad), UnlockError) << bad;
}

}  // namespace
}  // namespace vz::unlock
