/*
 * Runs the blocking macos::wait against real files in a scratch directory, then the coroutine wait
 * inside a Runtime, and finally checks the error texts. Helper threads create the path, request a
 * stop or sit in the wait while the test thread signals them. Sleeps only make it likely that a
 * wait has begun.
 */
#include "wait/wait.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace vz::wait {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PathWaitTest : public ::testing::Test {
protected:
    // Must stay declared before dir_, whose initializer reads it.
    vz::test::ScratchDir scratch_{"vz-wait"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(PathWaitTest, ReturnsAtOnceForAnExistingPath) {
    std::ofstream(dir_ / "nix-daemon") << "";
    const auto start = std::chrono::steady_clock::now();
    macos::wait(dir_ / "nix-daemon", 5000ms);
    // The bound is well under the 5000ms period, so sleeping one period before the first check
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(PathWaitTest, FindsAPathThroughALinkOnceItsTargetAppearsWithoutAMountEvent) {
    fs::create_symlink(dir_ / "target", dir_ / "nix-daemon");
    std::atomic<bool> created{false};
    std::thread creator([&] {
        std::this_thread::sleep_for(300ms);  // gives the wait time to find the link dangling
        // Set before the file is created, so a wait that returns on seeing the file also finds the
        // flag true.
        created = true;
        std::ofstream(dir_ / "target") << "";
    });
    EXPECT_TRUE(macos::wait(dir_ / "nix-daemon", 100ms));
    EXPECT_TRUE(created) << "a dangling link counts as missing";
    creator.join();
}

// At namespace scope because a lambda used as a signal handler cannot capture.
std::atomic<int> signals_caught{0};

TEST_F(PathWaitTest, ASignalToTheWaitingThreadDoesNotEndTheWait) {
    signals_caught = 0;
    // The braces zero sa_flags, leaving SA_RESTART off, so an interrupted system call can fail
    // with EINTR.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) { ++signals_caught; };
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    // failure and found are plain variables: the waiter writes them, and they are read only after
    // join().
    std::string failure;
    std::atomic<bool> created{false};
    bool found = false;
    std::thread waiter([&] {
        try {
            found = macos::wait(dir_ / "nix-daemon", 300ms);
            EXPECT_TRUE(created) << "the wait ended before the path appeared";
        } catch (const macos::WaitError& e) {
            failure = e.what();
        }
    });
    std::this_thread::sleep_for(100ms);  // gives the thread time to enter the wait
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    // Creating the file before the handler has run could end the wait without testing the signal.
    rt::test::wait_until_blocking([] { return signals_caught > 0; }, "the signal to be caught");
    created = true;
    std::ofstream(dir_ / "nix-daemon") << "";
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(found);
}

TEST_F(PathWaitTest, AStopEndsTheWaitForAPathThatNeverAppears) {
    const macos::Stop stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request();
    });
    EXPECT_FALSE(macos::wait(dir_ / "nix-daemon", 5000ms, &stop));
    stopper.join();
}

TEST_F(PathWaitTest, ACancelledWaitLeavesNoBlockedThreadBehind) {
    const auto start = std::chrono::steady_clock::now();
    {
        rt::Runtime runtime(1);
        auto winner = runtime.block_on([](fs::path path) -> boost::asio::awaitable<std::size_t> {
            // The path never appears, so the 50ms sleep wins with index 1, and wait(path) is
            // cancelled.
            auto selected = co_await rt::select_biased(wait(path), rt::sleep(50ms));
            co_return selected.index();
        }(dir_ / "nix-daemon"));
        EXPECT_EQ(winner, 1u);
    }  // joins the blocking pool
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PathWaitErrors, DisplayTexts) {
    EXPECT_STREQ(macos::WaitError(macos::WaitFailure::Open).what(), "Error opening the kqueue");
    EXPECT_STREQ(macos::WaitError(macos::WaitFailure::Registration).what(), "Error registering the kqueue event filter");
    EXPECT_STREQ(macos::WaitError(macos::WaitFailure::Wait).what(), "Waiting for an event failed");
}

}  // namespace
}  // namespace vz::wait
