#include "process/launch.hpp"

#include "error/os_error.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vz::process::detail {
namespace {

// Writes `value` in decimal followed by a NUL; async-signal-safe.
void write_decimal(unsigned long value, char* out) noexcept {
    char reversed[24];
    int length = 0;
    do {
        reversed[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (length > 0) *out++ = reversed[--length];
    *out = '\0';
}

[[noreturn]] void report_and_exit(int report_fd, LaunchStep step) noexcept {
    const LaunchFailure failure{step, errno};
    [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child until exec.
[[noreturn]] void run_child(const LaunchPlan& plan, int report_fd) noexcept {
    // Signal mask and an ignored SIGPIPE would otherwise survive exec.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);

    for (int target = 0; target < 3; ++target) {
        if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0)
            report_and_exit(report_fd, LaunchStep::descriptors);
    }
    // dup2 leaves the copy without close-on-exec.
    if (plan.descriptor3 >= 0 && ::dup2(plan.descriptor3, 3) < 0)
        report_and_exit(report_fd, LaunchStep::descriptors);
    // Everything above the passed descriptors closes at exec; the report pipe
    // stays open until then.
    const unsigned first_closed = plan.descriptor3 >= 0 ? 4 : 3;
    if (::close_range(first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        report_and_exit(report_fd, LaunchStep::descriptors);

    // Before exec, which launch() waits for: once the child runs, its group
    // is there to be signalled.
    if (plan.own_process_group && ::setpgid(0, 0) != 0) report_and_exit(report_fd, LaunchStep::process_group);
    if (plan.end_with_parent != 0) {
        // SIGKILL: a child busy starting up may record a gentler signal and
        // go on, outliving the daemon.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, LaunchStep::parent_death_signal);
        // The parent may have gone before the signal was armed.
        if (::getppid() != plan.end_with_parent) ::_exit(128 + SIGKILL);
    }
    if (plan.listen_pid_digits != nullptr)
        write_decimal(static_cast<unsigned long>(::getpid()), plan.listen_pid_digits);
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0)
        report_and_exit(report_fd, LaunchStep::working_directory);
    // Last, so that only the program itself runs under the filter.
    if (plan.syscall_filter != nullptr &&
        (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, plan.syscall_filter) != 0))
        report_and_exit(report_fd, LaunchStep::syscall_filter);

    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(report_fd, LaunchStep::exec);
}

UniqueFd report_pipe_write_end(UniqueFd& read_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
    read_end.reset(ends[0]);
    UniqueFd write_end(ends[1]);
    if (write_end.get() < lowest_plan_descriptor) {
        int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, lowest_plan_descriptor);
        if (moved < 0) throw_os_error(errno, "fcntl");
        write_end.reset(moved);
    }
    return write_end;
}

}  // namespace

std::variant<pid_t, LaunchFailure> launch(const LaunchPlan& plan) {
    UniqueFd report_read;
    UniqueFd report_write = report_pipe_write_end(report_read);

    const pid_t pid = ::fork();
    if (pid < 0) throw_os_error(errno, "fork");
    if (pid == 0) run_child(plan, report_write.get());
    report_write.reset();

    LaunchFailure failure{};
    ssize_t got;
    do {
        got = ::read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure)) return pid;  // exec closed the pipe

    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return failure;
}

}  // namespace vz::process::detail
