#include "terminal/raw_mode.hpp"

#include "terminal/prompt_error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vz::terminal {

PromptError PromptError::from_errno(const char* operation) {
    return io(std::string(operation) + ": " + std::strerror(errno));
}

namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs, set before the handlers are installed and
// cleared after they are removed. One prompt holds raw mode at a time.
std::mutex holder;
std::atomic<int> raw_fd{-1};
termios saved_settings{};
termios raw_settings{};
std::array<struct sigaction, kSignals.size()> previous_actions{};
struct sigaction previous_stop_action {};
struct sigaction previous_continue_action {};
int wake_pipe[2] = {-1, -1};

void wake(Wake event) {
    const char byte = static_cast<char>(event);
    [[maybe_unused]] auto written = ::write(wake_pipe[1], &byte, 1);
}

void restore_on_signal(int signal) {
    const int saved_errno = errno;
    const int fd = raw_fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_settings);
    wake(Wake::Terminated);
    // The signal stays blocked until this handler returns; then it is
    // delivered again under the disposition it had before the prompt.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
    }
    ::raise(signal);
    errno = saved_errno;
}

// SIGTSTP: the terminal goes back to the shell as it was, then the process
// stops as it would have without the handler.
void stop_on_signal(int) {
    const int saved_errno = errno;
    const int fd = raw_fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_settings);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &stop, &ours);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::raise(SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until continued
    ::sigaction(SIGTSTP, &ours, nullptr);
    errno = saved_errno;
}

// SIGCONT: the prompt takes the terminal again and draws itself anew.
void resume_on_signal(int) {
    const int saved_errno = errno;
    const int fd = raw_fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &raw_settings);
    wake(Wake::Continued);
    errno = saved_errno;
}

void ensure_wake_pipe() {
    if (wake_pipe[0] >= 0) return;
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw PromptError::from_errno("pipe");
}

void drain_wake_pipe() {
    char buffer[16];
    while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
    holder.lock();
    try {
        ensure_wake_pipe();
        drain_wake_pipe();
        if (::tcgetattr(fd, &saved_) != 0) throw PromptError::from_errno("tcgetattr");
    } catch (...) {
        holder.unlock();
        throw;
    }
    saved_settings = saved_;
    raw_fd.store(fd);

    struct sigaction action {};
    action.sa_handler = restore_on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    termios raw = saved_;
    raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_settings = raw;

    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_actions[i]);
    struct sigaction stop {};
    stop.sa_handler = stop_on_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &previous_stop_action);
    struct sigaction resume {};
    resume.sa_handler = resume_on_signal;
    sigemptyset(&resume.sa_mask);
    ::sigaction(SIGCONT, &resume, &previous_continue_action);

    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        auto error = PromptError::from_errno("tcsetattr");
        restore();
        throw error;
    }
}

// What was typed or pasted beyond the answer (the rest of a multi-line
// paste, a token with a line break in it) is thrown away with the prompt:
// it would otherwise be read by the shell after the command.
RawMode::~RawMode() {
    ::tcflush(fd_, TCIFLUSH);
    restore();
}

void RawMode::restore() noexcept {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_actions[i], nullptr);
    ::sigaction(SIGTSTP, &previous_stop_action, nullptr);
    ::sigaction(SIGCONT, &previous_continue_action, nullptr);
    raw_fd.store(-1);
    holder.unlock();
}

int RawMode::signal_fd() const noexcept { return wake_pipe[0]; }

void leave_raw_mode() {
    const int fd = raw_fd.load();
    if (fd >= 0 && ::tcsetattr(fd, TCSANOW, &saved_settings) != 0) throw PromptError::from_errno("tcsetattr");
}

}  // namespace vz::terminal
