/*
 * Checks which descriptors a child ends up with when a listening socket is passed as descriptor 3,
 * and when none is. Each test builds a command around the helper's descriptor report, and
 * run_fds() returns the reported lines with the pid that the parent saw. Exact line lists are
 * compared, so one stray descriptor is enough to fail.
 */
#include "process/command.hpp"

#include "process/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vz::process {
namespace {

namespace asio = boost::asio;
using testing::helper;
using testing::run;
using testing::split_records;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

UniqueFd listening_socket() {
    // Close-on-exec keeps this original out of the child; only the copy made by dup2 onto 3
    // survives exec.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;  // autobind: an abstract address of the kernel's choice
    // The length covers the family alone, which is what requests autobind. The full size would
    // bind one fixed all-zero abstract name, and a second socket would collide with it.
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
    EXPECT_EQ(::listen(socket.get(), 8), 0);
    return socket;
}

// A descriptor the parent leaks on purpose (no close-on-exec).
UniqueFd leaked_descriptor() { return UniqueFd(::open("/dev/null", O_RDONLY)); }

// Pairs the child's own report with the pid known to the parent, so that the two can be checked
// against each other.
struct Report {
    std::vector<std::string> lines;
    pid_t pid;
};

// The helper that reports its descriptors, captured.
Command fds_command() {
    Command command(helper);
    command.arg("fds").set_stdout(Stdio::piped);
    return command;
}

Report run_fds(const Command& command) {
    return run([&]() -> asio::awaitable<Report> {
        Child child = command.spawn(co_await asio::this_coro::executor);
        const pid_t pid = child.pid();
        const Output output = co_await child.output();
        EXPECT_TRUE(output.status.success()) << output.status.display();
        co_return Report{split_records(output.standard_output, '\n'), pid};
    }());
}

TEST(Descriptor3, ChildGetsTheSocketAsDescriptor3AndNothingElse) {
    const UniqueFd leaked = leaked_descriptor();
    Command command = fds_command();
    // The LISTEN_PID of 1 set here must lose to listen_pid(true). The real pid exists only after
    // the fork, so the child writes it in itself.
    command.listen_socket(listening_socket()).listen_pid(true).env("LISTEN_FDS", "1").env("LISTEN_PID", "1");
    // Each spawn passes its own copy of the socket; the command keeps the original.
    for (int round = 0; round < 2; ++round) {
        const Report report = run_fds(command);
        EXPECT_THAT(report.lines, ElementsAre("0", "1", "2", "3", "fd3: listening",
                                              fmt::format("LISTEN_PID={}", report.pid),
                                              fmt::format("pid={}", report.pid)));
    }
}

TEST(Descriptor3, WithoutASocketOnlyTheStandardStreamsStayOpen) {
    const UniqueFd leaked = leaked_descriptor();
    // Below 3 the leaked descriptor would pass for a standard stream and the test would prove
    // nothing.
    ASSERT_GE(leaked.get(), 3);
    const Report report = run_fds(fds_command());
    EXPECT_THAT(report.lines, ElementsAre("0", "1", "2", "LISTEN_PID=(unset)", fmt::format("pid={}", report.pid)));
}

TEST(Descriptor3, LowDescriptorsAreMovedOutOfTheWay) {
    // With descriptor 0 closed, the next socket lands on 0 in the parent.
    const int saved_stdin = ::dup(0);
    ::close(0);
    Report report;
    {
        UniqueFd socket = listening_socket();
        // The kernel gives out the lowest free number, so this confirms that the collision is
        // really set up.
        ASSERT_EQ(socket.get(), 0);
        Command command = fds_command();
        // The child places its standard streams before descriptor 3. A socket still at 0 would be
        // overwritten by the null stdin before it could be copied to 3, which is why it must first
        // move to 4 or above.
        command.listen_socket(std::move(socket)).set_stdin(Stdio::null);
        report = run_fds(command);
    }
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    EXPECT_THAT(report.lines, Contains("fd3: listening"));
    EXPECT_THAT(report.lines, ElementsAre("0", "1", "2", "3", "fd3: listening", "LISTEN_PID=(unset)",
                                          fmt::format("pid={}", report.pid)));
}

}  // namespace
}  // namespace vz::process
