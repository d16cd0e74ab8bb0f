/*
 * Runs real child processes through Command and Child and checks what the child received, what it
 * returned and when it was reaped. Tests that need only a result hand an awaitable to run() and
 * compare the value it returns. Tests about lifetime own an io_context and drop the Child in an
 * inner block or with its context, having copied the pid out first so that the process can still
 * be looked up afterwards. Spawn errors go through spawn_failure(), which pairs the thrown error
 * with its errno. Reaping happens outside the tests' control, so they poll for it with a time
 * limit.
 */
#include "process/command.hpp"

#include "error/error.hpp"
#include "process/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace vz::process {
namespace {

namespace asio = boost::asio;
using testing::helper;
using testing::run;
using testing::split_records;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Output output_of(const Command& command) { return run(command.output()); }

// The list holds what a shell would split, expand or unquote. Comparing whole vectors also catches
// a lost empty argument or a changed order.
TEST(Command, PassesEveryArgumentExactly) {
    const std::vector<std::string> arguments{"plain", "with space", "", "\"double\"", "'single'",
                                             "$HOME",  "a\\b",       "*", "--option=x y", "tab\there"};
    const Output output = output_of(Command(helper).arg("args").args(arguments));
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(split_records(output.standard_output), arguments);
}

TEST(Command, BuildsTheEnvironmentInTheParent) {
    ::setenv("VZ_PROCESS_TEST_KEPT", "kept", 1);
    ::setenv("VZ_PROCESS_TEST_REMOVED", "removed", 1);
    ::setenv("VZ_PROCESS_TEST_REPLACED", "old", 1);
    // The variables set above belong to this test process, so they reach the child by inheritance.
    // Only then do the added, replaced and removed entries act on them.
    const Output output = output_of(Command(helper)
                                        .arg("env")
                                        .env("VZ_PROCESS_TEST_ADDED", "a b=c")
                                        .env("VZ_PROCESS_TEST_REPLACED", "new")
                                        .env_remove("VZ_PROCESS_TEST_REMOVED"));
    const auto entries = split_records(output.standard_output);
    EXPECT_THAT(entries, Contains("VZ_PROCESS_TEST_KEPT=kept"));
    EXPECT_THAT(entries, Contains("VZ_PROCESS_TEST_ADDED=a b=c"));
    EXPECT_THAT(entries, Contains("VZ_PROCESS_TEST_REPLACED=new"));
    // An environment block can hold one name twice, so finding the new value does not prove that
    // the old one is gone.
    EXPECT_THAT(entries, Not(Contains("VZ_PROCESS_TEST_REPLACED=old")));
    // Matches on the bare name, so a variable left behind with an empty value fails too.
    EXPECT_THAT(entries, Not(Contains(HasSubstr("VZ_PROCESS_TEST_REMOVED"))));
}

TEST(Command, ClearedEnvironmentHoldsOnlyWhatIsSetAfterwards) {
    const Output output =
        output_of(Command(helper).arg("env").env("DROPPED", "1").env_clear().env("ONLY", "1"));
    // ElementsAre allows nothing besides the one entry: neither inherited variables nor DROPPED,
    // which was set before env_clear(), may survive.
    EXPECT_THAT(split_records(output.standard_output), ElementsAre("ONLY=1"));
}

TEST(Command, ReportsExitCodesAndSignalsApart) {
    struct Case {
        std::vector<std::string> arguments;
        const char* display;
    };
    for (const Case& c : {Case{{"exit", "0"}, "exit status: 0"},
                          Case{{"exit", "3"}, "exit status: 3"},
                          Case{{"raise", "9"}, "signal: 9 (SIGKILL)"},
                          Case{{"raise", "15"}, "signal: 15 (SIGTERM)"}}) {
        const ExitStatus status = run(Command(helper).args(c.arguments).status());
        EXPECT_EQ(status.display(), c.display);
    }
}

TEST(Command, CapturesLargeStdoutAndStderrTogether) {
    // 1,048,576 bytes per stream is far more than a pipe holds by default (64 KiB on Linux). A
    // parent that drained one stream to its end before touching the other could deadlock with a
    // child blocked on the second.
    constexpr std::size_t size = 1 << 20;
    const Output output = output_of(Command(helper).args({"flood", std::to_string(size)}));
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(output.standard_output.size(), size);
    EXPECT_EQ(output.standard_error.size(), size);
    EXPECT_EQ(output.standard_output.find_first_not_of('x'), std::string::npos);
}

TEST(Command, WritesToAPipedStdin) {
    const std::string text = "first line\nsecond \0 line\n";
    // The coroutine reaches `text` through the closure, which is a temporary. That works because
    // closure and run() share one full expression, so the closure outlives the coroutine.
    const Output output = run([&]() -> asio::awaitable<Output> {
        Command command(helper);
        command.arg("cat").set_stdin(Stdio::piped).set_stdout(Stdio::piped);
        Child child = command.spawn(co_await asio::this_coro::executor);
        EXPECT_TRUE(child.has_stdin());
        // Nobody reads the child's stdout during this write. The text is short enough for the
        // pipes to hold, so the write cannot stall on an echo that fills up.
        co_await child.write_stdin(text);
        co_return co_await child.output();
    }());
    EXPECT_EQ(output.standard_output, text);
    EXPECT_TRUE(output.status.success());
}

TEST(Command, NullStdinReadsEndOfFile) {
    const Output output = output_of(Command(helper).arg("cat").set_stdin(Stdio::null));
    // Success together with empty output shows that the read ended without data instead of
    // failing.
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(output.standard_output, "");
}

TEST(Command, RunsInTheGivenWorkingDirectory) {
    // pwd prints a path with symlinks resolved, so the expected path must be resolved too or the
    // comparison fails where the temporary directory is a link.
    const auto directory = std::filesystem::canonical(std::filesystem::temp_directory_path());
    const Output output = output_of(Command("/bin/sh").args({"-c", "pwd"}).current_dir(directory));
    EXPECT_EQ(output.standard_output, directory.string() + "\n");
}

// The error of a spawn that cannot start, with the errno at its root.
std::pair<Error, int> spawn_failure(const Command& command) {
    asio::io_context context;
    try {
        command.spawn(context.get_executor());
    } catch (const Error& error) {
        // The errno lies deeper in the chain of causes than the message, so it is searched for by
        // type. An error without a system error at its root yields 0.
        const auto* cause = error.find<std::system_error>();
        return {error, cause ? cause->code().value() : 0};
    }
    // ADD_FAILURE records the failure and carries on, so a placeholder pair is still needed for
    // the caller to unpack.
    ADD_FAILURE() << "spawn of " << command.program() << " succeeded";
    return {Error("none"), 0};
}

// display() gives the outermost message alone, while alternate() appends the causes.
TEST(Command, ExecFailureNamesTheProgramAndTheSystemError) {
    const auto [missing, missing_errno] = spawn_failure(Command("/nonexistent/vz-program"));
    EXPECT_EQ(missing.display(), "Failed to spawn `/nonexistent/vz-program`");
    EXPECT_EQ(missing.alternate(), "Failed to spawn `/nonexistent/vz-program`: No such file or directory");
    EXPECT_EQ(missing_errno, ENOENT);

    // The pid in the name keeps test processes running at the same time from sharing the file.
    const auto plain_file = std::filesystem::temp_directory_path() / fmt::format("vz-process-test-{}", ::getpid());
    std::ofstream(plain_file) << "#!/bin/sh\n";
    // With no execute bit at all, execve fails with EACCES even for root. The temporary stream
    // above has already closed the file by now.
    std::filesystem::permissions(plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto [not_executable, not_executable_errno] = spawn_failure(Command(plain_file));
    std::filesystem::remove(plain_file);
    EXPECT_EQ(not_executable_errno, EACCES);

    const auto [bad_directory, bad_directory_errno] =
        spawn_failure(Command(helper).arg("exit").current_dir("/nonexistent/directory"));
    // The errno is ENOENT, just as for a missing program, so only the message tells which step
    // failed. The child changes directory before exec, hence the helper never starts.
    EXPECT_THAT(bad_directory.alternate(), HasSubstr("Failed to enter the working directory `/nonexistent/directory`"));
    EXPECT_EQ(bad_directory_errno, ENOENT);
}

TEST(Command, LooksUpOnPathOnlyWhenAsked) {
    // Without search_path() the name goes to execve as it is, which takes it relative to the
    // working directory and does not consult PATH.
    const auto [not_searched, not_searched_errno] = spawn_failure(Command("sh").args({"-c", "exit 4"}));
    EXPECT_EQ(not_searched_errno, ENOENT);

    // The PATH given to the command is the one searched. /nonexistent yields no candidate, the
    // search moves on to /bin, and exit code 4 proves that the shell really ran.
    const ExitStatus found = run(Command("sh").args({"-c", "exit 4"}).search_path().env("PATH", "/nonexistent:/bin").status());
    EXPECT_EQ(found.code(), 4);

    const auto [not_found, not_found_errno] = spawn_failure(Command("sh").search_path().env("PATH", "/nonexistent"));
    EXPECT_EQ(not_found.display(), "Failed to spawn `sh`");
    EXPECT_EQ(not_found_errno, ENOENT);
}

TEST(Command, RefusesNulBytesInsteadOfTruncating) {
    // The explicit length 3 keeps the NUL inside the string. Passed on to execve, the argument
    // would end there and the child would see just `a`.
    const auto [error, ignored] = spawn_failure(Command(helper).arg(std::string("a\0b", 3)));
    EXPECT_EQ(error.alternate(), fmt::format("Failed to spawn `{}`: The argument contains a NUL byte", helper));
}

// Whether `pid` still exists (running or zombie).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls every 5 ms. A zombie still counts as existing, so true means that the process was reaped
// as well as killed.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_exists(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Child, KillOnDropKillsAndReapsARunningChild) {
    // This context is never run, so killing and reaping must work without its handlers.
    asio::io_context context;
    pid_t pid;
    {
        Child child = Command(helper).arg("pause").kill_on_drop(true).spawn(context.get_executor());
        pid = child.pid();
        ASSERT_TRUE(process_exists(pid));
    }
    EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5)));
}

// Stores the pid before it suspends in wait(), so the caller can read it while the coroutine is
// still pending. The referenced variable must outlive the coroutine.
asio::awaitable<void> wait_for_pausing_child(pid_t& pid) {
    Command command(helper);
    command.arg("pause").kill_on_drop(true);
    Child child = command.spawn(co_await asio::this_coro::executor);
    pid = child.pid();
    co_await child.wait();
}

TEST(Child, AbandonedWaitKillsTheChild) {
    pid_t pid = -1;
    {
        asio::io_context context;
        asio::co_spawn(context, wait_for_pausing_child(pid), asio::detached);
        // Long enough for the coroutine to spawn the child and suspend. Its frame, which owns the
        // Child, then stays with the context until that is destroyed.
        context.run_for(std::chrono::milliseconds(100));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(process_exists(pid));
    }  // the waiting coroutine is destroyed with its context
    EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5)));
}

// Whether `pid` has ended: gone, or a zombie.
bool ended(pid_t pid) {
    // The line starts like `1234 (sleep) S`, so the third word is the state. This holds only for
    // command names without spaces.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string ignored, state;
    // A missing file makes the extraction fail, which means the process is gone.
    if (!(stat >> ignored >> ignored >> state)) return true;
    return state == "Z";
}

TEST(Child, DroppedGroupLeaderEndsWithItsGroupBeforeWhatItHoldsIsLetGo) {
    const auto directory = std::filesystem::temp_directory_path() / fmt::format("vz-group-{}", ::getpid());
    std::filesystem::create_directories(directory);
    const auto grandchild_file = directory / "grandchild";
    asio::io_context context;
    auto held = std::make_shared<int>(0);
    // The test's only strong reference is moved into the command below, so the weak one expires
    // exactly when the process code lets go.
    const std::weak_ptr<int> watched = held;
    pid_t leader;
    pid_t grandchild = 0;
    {
        Command command("/bin/sh");
        // With `sh -c`, the argument after the script becomes $0. The file path thus reaches the
        // script without being quoted into its text.
        command.args({"-c", "sleep 300 & echo $! >\"$0\"; wait"})
            .arg(grandchild_file.string())
            .own_process_group(true)
            .kill_on_drop(true)
            .held_until_ended(std::move(held));
        Child child = command.spawn(context.get_executor());
        leader = child.pid();
        // Holds as soon as spawn() returns, because the child sets its group before exec and
        // launch() waits for exec.
        EXPECT_EQ(::getpgid(leader), leader);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (grandchild <= 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A file that is missing or still empty leaves the value at 0, and the loop tries
            // again.
            std::ifstream(grandchild_file) >> grandchild;
        }
        EXPECT_FALSE(watched.expired());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(watched.expired());
    EXPECT_FALSE(process_exists(leader));  // reaped before the hold was let go
    const auto grandchild_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Once the leader is dead, another process must reap the grandchild and may do so late.
    // ended() therefore accepts a zombie, where process_exists() would not.
    while (!ended(grandchild) && std::chrono::steady_clock::now() < grandchild_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended(grandchild));
    std::filesystem::remove_all(directory);
}

TEST(Child, DroppedChildWithoutKillOnDropKeepsRunningAndIsReapedLater) {
    asio::io_context context;
    pid_t pid;
    {
        Child child = Command(helper).arg("pause").spawn(context.get_executor());
        pid = child.pid();
    }
    // Still running (not reaped, not a zombie) once it has settled in its wait
    // (on a loaded machine it may first run, or wait for a page, a while).
    auto state_of = [pid] {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string ignored, state;
        stat >> ignored >> ignored >> state;
        return state;
    };
    std::string state = state_of();
    while (state == "R" || state == "D") state = state_of();
    // S is interruptible sleep. A killed child would show Z, or an empty state once reaped, and
    // both end the loop above and fail here.
    EXPECT_EQ(state, "S");
    ::kill(pid, SIGKILL);
    // The Child object is gone by now, so this shows that an abandoned process is still reaped
    // after its end.
    EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5)));
}

TEST(Child, TiedToItsParentEndsWhenTheSpawningThreadEnds) {
    asio::io_context context;
    std::optional<Child> child;
    // The kernel ties the parent-death signal to the thread that forked, not to the whole process.
    // Spawning on a short-lived thread therefore triggers it while the test lives on, and the
    // optional keeps the Child beyond that thread.
    std::thread spawner([&] { child.emplace(Command(helper).arg("pause").end_with_parent(true).spawn(context.get_executor())); });
    spawner.join();
    ASSERT_TRUE(child.has_value());
    // The wait must be queued before run(), which returns once no work is left. The future is then
    // ready and get() does not block.
    auto status = asio::co_spawn(context, child->wait(), asio::use_future);
    context.run();
    EXPECT_EQ(status.get().display(), "signal: 9 (SIGKILL)");
}

TEST(Child, SignalEndsTheChildAndWaitKeepsTheStatus) {
    run([]() -> asio::awaitable<void> {
        Child child = Command(helper).arg("pause").spawn(co_await asio::this_coro::executor);
        EXPECT_EQ(child.try_wait(), std::nullopt);
        child.signal(SIGTERM);
        const ExitStatus first = co_await child.wait();
        EXPECT_EQ(first.display(), "signal: 15 (SIGTERM)");
        child.kill();  // already reaped: nothing happens
        // The kernel hands out a wait status once, so the repeated calls must answer from the
        // stored one.
        EXPECT_EQ(co_await child.wait(), first);
        EXPECT_EQ(child.try_wait(), first);
    }());
}

}  // namespace
}  // namespace vz::process
