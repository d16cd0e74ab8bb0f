#include "wait/wait.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace vz::wait {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PathWaitTest : public ::testing::Test {
protected:
    vz::test::ScratchDir scratch_{"vz-wait"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(PathWaitTest, ReturnsAtOnceForAnExistingPath) {
    std::ofstream(dir_ / "nix-daemon") << "";
    const auto start = std::chrono::steady_clock::now();
    macos::wait(dir_ / "nix-daemon", 5000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(PathWaitTest, FindsAPathThroughALinkOnceItsTargetAppearsWithoutAMountEvent) {
    fs::create_symlink(dir_ / "target", dir_ / "nix-daemon");
    std::thread creator([&] {
        std::this_thread::sleep_for(300ms);
        std::ofstream(dir_ / "target") << "";
    });
    const auto start = std::chrono::steady_clock::now();
    macos::wait(dir_ / "nix-daemon", 100ms);
    creator.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "a dangling link counts as missing";
}

TEST(PathWaitErrors, DisplayTexts) {
    EXPECT_STREQ(macos::Error(macos::WaitFailure::Open).what(), "Error opening the kqueue");
    EXPECT_STREQ(macos::Error(macos::WaitFailure::Registration).what(), "Error registering the kqueue event filter");
    EXPECT_STREQ(macos::Error(macos::WaitFailure::Wait).what(), "Waiting for an event failed");
}

}  // namespace
}  // namespace vz::wait
