/*
 * Checks how default listening sockets are created on disk and how sockets handed over by a
 * service manager are looked up by name. The first group works in a scratch directory and inspects
 * the files and descriptors it gets. The second needs fixed descriptors and LISTEN_ variables that
 * would disturb the test process, so a forked child sets them up and brings the outcome back as
 * its exit code.
 */
#include "socket_activation/macos/activate.hpp"
#include "socket_activation/sockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

namespace vz::socket_activation {
namespace {

namespace fs = std::filesystem;

// The directory name carries the process id, so test processes running side by side do not share
// it. SetUp clears the name without creating it: a test that needs the directory makes it first.
class DefaultSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vz-sockets-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits, so a socket whose st_mode is 0140666 compares equal
        // to 0666.
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

TEST_F(DefaultSocketTest, ReplacesStaleFilesAndSetsModesWhateverTheMask) {
    // Under this mask a plain creation with 0666 would end as 0600 and one with 0755 as 0700, so
    // the modes checked below must be set regardless of it. The mask is process-wide and is put
    // back before the checks.
    const mode_t old_mask = ::umask(077);
    const auto run = dir_ / "a" / "b";
    fs::create_directories(run);
    std::ofstream(run / "api.socket") << "stale";
    auto http = default_http_socket(run / "api.socket");
    auto log = default_log_socket(dir_ / "new" / "log.socket");
    auto nix = default_nix_daemon_socket(dir_ / "new" / "nix.socket");
    ::umask(old_mask);
    EXPECT_TRUE(fs::is_socket(run / "api.socket"));
    EXPECT_EQ(mode_of(run / "api.socket"), 0666);
    EXPECT_EQ(mode_of(dir_ / "new" / "log.socket"), 0600);
    EXPECT_EQ(mode_of(dir_ / "new" / "nix.socket"), 0666);
    EXPECT_EQ(mode_of(dir_ / "new"), 0755) << "created parents are not world-writable";
    EXPECT_TRUE(::fcntl(http.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(::fcntl(nix.get(), F_GETFL) & O_NONBLOCK);
}

TEST_F(DefaultSocketTest, RootPathHasNoParentAndBindConflictsAreReported) {
    try {
        default_http_socket("/");
        FAIL();
    } catch (const ListenerError& e) {
        EXPECT_EQ(e.kind(), ListenerError::Kind::NoParent);
        EXPECT_STREQ(e.what(), "Path is the root, with no parent.");
    }
    fs::create_directories(dir_);
    // The link exists although its target does not, so bind finds the name taken.
    fs::create_symlink(dir_ / "missing-target", dir_ / "dangling");
    try {
        default_nix_daemon_socket(dir_ / "dangling");
        FAIL();
    } catch (const ListenerError& e) {
        EXPECT_EQ(e.kind(), ListenerError::Kind::Io);
        EXPECT_EQ(std::string(e.what()).rfind("Listener acquisition Io error in Binding to ", 0), 0u) << e.what();
    }
}

// A directory above the socket that cannot be made is an Io error of its errno.
TEST_F(DefaultSocketTest, ADirectoryThatCannotBeMadeIsAnIoErrorOfItsErrno) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "";
    struct Case {
        fs::path socket;
        fs::path directory;
        int error;
    };
    // The error names the socket's parent directory, not the ancestor in the way: for
    // file/run/socket it is file/run, though file is what cannot hold a directory. The last name
    // is one byte over NAME_MAX.
    for (const auto& c : {Case{dir_ / "file" / "socket", dir_ / "file", ENOTDIR},
                          Case{dir_ / "file" / "run" / "socket", dir_ / "file" / "run", ENOTDIR},
                          Case{dir_ / std::string(NAME_MAX + 1, 'd') / "socket", dir_ / std::string(NAME_MAX + 1, 'd'),
                               ENAMETOOLONG}}) {
        try {
            default_http_socket(c.socket);
            ADD_FAILURE() << "bound " << c.socket;
        } catch (const ListenerError& e) {
            EXPECT_EQ(e.kind(), ListenerError::Kind::Io);
            EXPECT_EQ(e.os_error(), c.error);
            EXPECT_EQ(std::string(e.what()), ListenerError::io("creating the directory structure to " +
                                                                   c.directory.string(), c.error).what());
        }
    }
}

// A socket a live process listens on is left to it; one nobody listens on
// any more (its listener closed) is stale and replaced.
TEST_F(DefaultSocketTest, ASocketSomeoneListensOnIsNeverTaken) {
    fs::create_directories(dir_);
    const auto path = dir_ / "api.socket";
    {
        // The block keeps this listener open for the second attempt. Closing it leaves the
        // socket's entry on disk, which is the stale case tried afterwards.
        auto first = default_http_socket(path);
        try {
            default_http_socket(path);
            FAIL() << "a served socket was taken";
        } catch (const ListenerError& e) {
            EXPECT_EQ(e.kind(), ListenerError::Kind::InUse);
            EXPECT_EQ(std::string(e.what()), path.string() + " is in use: a running daemon accepts connections on it");
        }
        EXPECT_TRUE(fs::is_socket(path));
    }
    auto second = default_http_socket(path);
    EXPECT_TRUE(fs::is_socket(path));
}

// Runs `body` in a child that holds two listening sockets at descriptors 3 and
// 4, named `names`, addressed to `pid_for` (the child itself when 0); the
// child's exit code is what `body` returns.
int in_activated_child(const char* names, int (*body)(), bool own_pid = true) {
    // The child's process id is known only after the fork, so LISTEN_PID is set there. The child
    // leaves through _exit, which skips the test program's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        for (int target : {3, 4}) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::dup2(fd, target);
            // If socket already returned the target number, dup2 changes nothing and closing fd
            // would close the target.
            if (fd != target) ::close(fd);
        }
        ::setenv("LISTEN_FDS", "2", 1);
        ::setenv("LISTEN_FDNAMES", names, 1);
        ::setenv("LISTEN_PID", std::to_string(own_pid ? ::getpid() : 1).c_str(), 1);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Packs either outcome into one exit code: descriptor 4 becomes 104, while a refusal gives the
// number of its kind.
int kind_code(std::string_view name) {
    try {
        auto fd = macos::launch_activate_socket_one(name);
        return 100 + fd.get();
    } catch (const macos::LaunchdSocketError& e) {
        return static_cast<int>(e.kind());
    }
}

TEST(LaunchActivateSocketOne, MapsTheServiceManagersAnswers) {
    using Kind = macos::LaunchdSocketError::Kind;
    // Names are matched to descriptors by position, starting at 3: the second name is descriptor
    // 4, hence 104.
    EXPECT_EQ(in_activated_child("nix-daemon.socket:veltrane-zivi.socket", [] { return kind_code("veltrane-zivi.socket"); }),
              104);
    EXPECT_EQ(in_activated_child("a:b", [] { return kind_code("veltrane-zivi.socket"); }),
              static_cast<int>(Kind::UnknownSocket));
    EXPECT_EQ(in_activated_child("twice:twice", [] { return kind_code("twice"); }),
              static_cast<int>(Kind::TooManySockets));
    // The first lookup has to yield descriptor 3 before the second one counts; the repeat is then
    // refused as already claimed.
    EXPECT_EQ(in_activated_child("once:other", [] { return kind_code("once") == 103 ? kind_code("once") : 0; }),
              static_cast<int>(Kind::AlreadyActivated));
    // LISTEN_PID is 1 here, so the variables are addressed to another process and the matching
    // name does not help.
    EXPECT_EQ(in_activated_child("a:b", [] { return kind_code("a"); }, false), static_cast<int>(Kind::NotUnderLaunchd));
    EXPECT_STREQ(macos::LaunchdSocketError(Kind::NotUnderLaunchd).what(), "The caller isn't a process managed by launchd.");
    EXPECT_STREQ(macos::LaunchdSocketError(Kind::Unknown, 5).what(), "launch_activate_socket: unknown error: 5");
}

TEST(GetSockets, TakesWhatTheServiceManagerHasAndBindsTheRest) {
    EXPECT_EQ(in_activated_child("nix-daemon.socket:unrelated", [] {
        const auto dir = fs::temp_directory_path() / ("vz-activated-" + std::to_string(::getpid()));
        auto activated = macos::get_sockets();
        // Descriptor 3 goes to nix_daemon; the name of descriptor 4 matches neither of the other
        // two sockets, which stay empty.
        int result = activated.nix_daemon && activated.nix_daemon->get() == 3 && !activated.http && !activated.log;
        fs::remove_all(dir);
        return result ? 0 : 1;
    }), 0);
}

}  // namespace
}  // namespace vz::socket_activation
