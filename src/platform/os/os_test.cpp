/*
 * Checks the system helpers of this directory against values the test sets or can learn another
 * way: a counter in place of the allocator, times given to a file, a socket pair within one
 * process and the canonical form of the program's path.
 */
#include "platform/os/executable_path.hpp"
#include "platform/os/file_times.hpp"
#include "platform/os/memory.hpp"
#include "platform/os/peer_credentials.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vz::platform {
namespace {

// Bytes that came back, what was still held after, and whether the pages were
// given back then.
struct Return {
    std::size_t amount;
    std::size_t still_held;
    bool gives_back;
};

TEST(MemoryReturn, GivesBackOnceALargeShareCameBackAndMoreThanIsStillHeld) {
    int given_back = 0;
    // The counter stands in for the allocator, so that each giving back can be seen; a large share
    // is 100 here.
    MemoryReturn memory(100, [&] { ++given_back; });
    // The rows run in order on one MemoryReturn. A row that gives nothing back leaves its amount
    // in the count, which is how the third reaches 60 + 60 + 100; giving back sets the count to
    // zero, so the last row starts from nothing.
    const std::vector<Return> returns{
        {60, 200, false},  // not yet a large share
        {60, 140, false},  // a large share, but less than is still held
        {100, 40, true},   // 220 came back, 40 held
        {50, 0, false},    // counted afresh since: 50
        {60, 0, true},     // 110
        {0, 0, false},
    };
    int expected = 0;
    for (const Return& r : returns) {
        memory.returned(r.amount, r.still_held);
        // Comparing running totals also catches a giving back in a row that expects none.
        expected += r.gives_back ? 1 : 0;
        EXPECT_EQ(given_back, expected) << r.amount << " back, " << r.still_held << " held";
    }
}

TEST(MemoryReturn, TheAllocatorCanBeAskedAtAnyTime) {
    std::vector<std::string> freed(1000, std::string(4096, 'x'));
    freed.clear();
    freed.shrink_to_fit();
    return_free_memory();
    // With the default GiveBack this reaches the real allocator: 1 meets the share of 1 and is
    // more than the 0 held.
    MemoryReturn(1).returned(1);
}

TEST(FileTimes, AreTheTimesTheFileWasGiven) {
    const auto path = std::filesystem::path(::testing::TempDir()) / ("vz-file-times-" + std::to_string(::getpid()));
    std::ofstream(path) << "x";
    // Seconds and nanoseconds differ between the two slots, so swapped times would show.
    const timespec times[2] = {{1'000'000'000, 123}, {1'100'000'000, 456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(accessed_time(status).tv_sec, 1'000'000'000);
    EXPECT_EQ(accessed_time(status).tv_nsec, 123);
    EXPECT_EQ(modified_time(status).tv_sec, 1'100'000'000);
    EXPECT_EQ(modified_time(status).tv_nsec, 456'789);
    // Setting the times changed the status just now.
    EXPECT_GT(changed_time(status).tv_sec, 1'100'000'000);
    std::filesystem::remove(path);
}

TEST(PeerCredentials, AreThoseOfTheProcessAtTheOtherEnd) {
    // Both ends belong to this process, so the peer's ids must be its own.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const auto peer = peer_credentials(pair[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
    EXPECT_EQ(peer->pid, ::getpid());
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(peer_credentials(pair[0]));  // closed: nothing to read
}

TEST(ExecutablePath, IsTheRunningTestWithItsLinksResolved) {
    const auto path = executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // Resolving a path that has no links left gives the same path.
    EXPECT_EQ(*path, std::filesystem::canonical(*path));
    // This is the name of the test program; renaming that program means changing it here.
    EXPECT_EQ(path->filename(), "vz_platform_os_test");
}

}  // namespace
}  // namespace vz::platform
