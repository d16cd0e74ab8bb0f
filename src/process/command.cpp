/*
 * Collects the settings of a child process and starts it. The setters only store values and return
 * the same object for chaining; the work happens in spawn_with(), which spawn(), status() and
 * output() all go through. It builds the environment, finds the program, checks the strings, opens
 * the streams and lays all this out as plain pointers and descriptor numbers in a launch plan.
 * Once the child runs, a pidfd is opened for it and both are wrapped in a Child that owns the
 * parent's pipe ends. A spawn does not change the Command, so it can be used again.
 */
#include "process/command.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "process/child_state.hpp"
#include "process/environment.hpp"
#include "process/launch.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include "process/pidfd.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace vz::process {
namespace asio = boost::asio;

namespace {

constexpr std::string_view listen_pid_prefix = "LISTEN_PID=";
constexpr std::size_t listen_pid_room = 20;  // far more than any pid's digits and a NUL

// exec takes C strings, which end at the first NUL: an argument of `a`, NUL, `b` would silently
// reach the child as `a`. Such a text is refused instead.
void require_no_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) throw Error(fmt::format("The {} contains a NUL byte", what));
}

// Keeps `fd` clear of 0..3, where the child places its own descriptors.
UniqueFd above_low_descriptors(UniqueFd fd) {
    if (fd.get() >= detail::lowest_plan_descriptor) return fd;
    // A parent that runs with a standard stream closed can get a number from 0 to 2 out of open()
    // or pipe2(). F_DUPFD_CLOEXEC takes the lowest free number from the given one up, and the old
    // descriptor goes with `fd`.
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, detail::lowest_plan_descriptor);
    if (moved < 0) throw_os_error(errno, "fcntl");
    return UniqueFd(moved);
}

// Leaves `fd` open and with its owner, unlike above_low_descriptors(): the Command keeps its
// socket and can hand it to a further child.
UniqueFd duplicate_above_low_descriptors(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, detail::lowest_plan_descriptor);
    if (copy < 0) throw_os_error(errno, "fcntl");
    return UniqueFd(copy);
}

// One standard stream: the end the child gets and, for a pipe, the parent's end.
struct StreamEnds {
    UniqueFd child;
    UniqueFd parent;
};

StreamEnds open_stream(Stdio how, bool child_reads) {
    StreamEnds ends;
    switch (how) {
        case Stdio::inherit:
            break;
        case Stdio::null: {
            const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) throw_os_error(errno, "open /dev/null");
            ends.child = above_low_descriptors(UniqueFd(fd));
            break;
        }
        case Stdio::piped: {
            int pipe_ends[2];
            if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
            // Owned from the start, so that neither end leaks when above_low_descriptors() throws.
            UniqueFd read_end(pipe_ends[0]);
            UniqueFd write_end(pipe_ends[1]);
            ends.child = above_low_descriptors(child_reads ? std::move(read_end) : std::move(write_end));
            ends.parent = child_reads ? std::move(write_end) : std::move(read_end);
            break;
        }
    }
    return ends;
}

// Strings and pointer arrays the child's exec needs, all allocated here.
struct ExecArguments {
    std::string program;
    std::vector<std::string> argv_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    char* listen_pid_digits = nullptr;
};

Error launch_failure_error(const detail::LaunchFailure& failure, const std::optional<std::filesystem::path>& directory) {
    Error error = Error::from(std::system_error(failure.error, std::system_category()));
    switch (failure.step) {
        case detail::LaunchStep::descriptors:
            return std::move(error).context("Failed to set up the descriptors of the child");
        case detail::LaunchStep::process_group:
            return std::move(error).context("Failed to put the child in a process group of its own");
        case detail::LaunchStep::working_directory:
            return std::move(error).context(
                fmt::format("Failed to enter the working directory `{}`", directory ? directory->string() : ""));
        case detail::LaunchStep::parent_death_signal:
            return std::move(error).context("Failed to tie the child's life to this process");
        case detail::LaunchStep::syscall_filter:
            return std::move(error).context("Failed to install the child's system call filter");
        // The bare system error is enough here, as spawn_with() names the program around it.
        case detail::LaunchStep::exec:
            break;
    }
    return error;
}

}  // namespace

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
    for (std::string_view value : values) args_.emplace_back(value);
    return *this;
}

Command& Command::env(std::string name, std::string value) {
    env_changes_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

Command& Command::env_remove(std::string name) {
    // Stored as a change rather than erased, since the variable may come from the inherited
    // environment. The latest call for a name wins: env() after env_remove() sets it again.
    env_changes_.insert_or_assign(std::move(name), std::nullopt);
    return *this;
}

Command& Command::env_clear() {
    clear_env_ = true;
    env_changes_.clear();
    return *this;
}

Command& Command::current_dir(std::filesystem::path directory) {
    directory_ = std::move(directory);
    return *this;
}

Command& Command::set_stdin(Stdio how) {
    stdin_ = how;
    return *this;
}

Command& Command::set_stdout(Stdio how) {
    stdout_ = how;
    return *this;
}

Command& Command::set_stderr(Stdio how) {
    stderr_ = how;
    return *this;
}

Command& Command::kill_on_drop(bool enabled) {
    kill_on_drop_ = enabled;
    return *this;
}

Command& Command::own_process_group(bool enabled) {
    own_process_group_ = enabled;
    return *this;
}

Command& Command::held_until_ended(std::shared_ptr<const void> held) {
    // The Command keeps its own share as well and each spawn copies it, so the object is let go
    // only when both the Command and its children are done with it.
    held_until_ended_ = std::move(held);
    return *this;
}

Command& Command::end_with_parent(bool enabled) {
    end_with_parent_ = enabled;
    return *this;
}

Command& Command::search_path(bool enabled) {
    search_path_ = enabled;
    return *this;
}

Command& Command::listen_socket(UniqueFd socket) {
    listen_socket_ = std::move(socket);
    return *this;
}

Command& Command::listen_pid(bool enabled) {
    listen_pid_ = enabled;
    return *this;
}

Command& Command::syscall_filter(std::shared_ptr<const SyscallFilter> filter) {
    syscall_filter_ = std::move(filter);
    return *this;
}

Child Command::spawn(const asio::any_io_executor& executor) const { return spawn_with(executor, stdout_, stderr_); }

asio::awaitable<ExitStatus> Command::status() const {
    Child child = spawn(co_await asio::this_coro::executor);
    co_return co_await child.wait();
}

asio::awaitable<Output> Command::output() const {
    Child child = spawn_with(co_await asio::this_coro::executor, Stdio::piped, Stdio::piped);
    co_return co_await child.output();
}

Child Command::spawn_with(const asio::any_io_executor& executor, Stdio out, Stdio err) const {
    try {
        ExecArguments exec;
        detail::Environment environment = detail::build_environment(clear_env_, env_changes_);
        // Also drops a value set through env(); otherwise the child would find two entries of that
        // name.
        if (listen_pid_) environment.erase("LISTEN_PID");
        // Comes after the environment is built, as the lookup uses the child's PATH and not this
        // process's.
        exec.program = detail::find_program(program_, search_path_, environment);
        require_no_nul(exec.program, "program path");

        exec.argv_storage.push_back(program_.native());
        for (const auto& value : args_) {
            require_no_nul(value, "argument");
            exec.argv_storage.push_back(value);
        }
        for (const auto& [name, value] : environment) {
            // An entry is split at its first `=`: the name `A=B` with the value `C` would be read
            // as `A` set to `B=C`.
            if (name.empty() || name.find('=') != std::string::npos)
                throw Error(fmt::format("The environment variable name `{}` is invalid", name));
            require_no_nul(name, "environment variable name");
            require_no_nul(value, "environment variable value");
            exec.env_storage.push_back(name + '=' + value);
        }
        // Goes in last, because listen_pid_digits is taken from the back of the list. The NULs
        // leave room for the digits: pid 4321 written over them gives `LISTEN_PID=4321`, ended by
        // the NULs that remain.
        if (listen_pid_) {
            exec.env_storage.push_back(std::string(listen_pid_prefix) + std::string(listen_pid_room, '\0'));
        }
        // Pointers are taken only now that both lists are complete: a growing vector moves its
        // strings, and a short string keeps its characters inside itself, so earlier pointers
        // would dangle.
        for (auto& value : exec.argv_storage) exec.argv.push_back(value.data());
        exec.argv.push_back(nullptr);
        for (auto& value : exec.env_storage) exec.envp.push_back(value.data());
        exec.envp.push_back(nullptr);
        if (listen_pid_) exec.listen_pid_digits = exec.env_storage.back().data() + listen_pid_prefix.size();

        std::optional<std::string> directory;
        if (directory_) {
            directory = directory_->native();
            require_no_nul(*directory, "working directory");
        }

        // The child's ends stay open here until the function returns, past the launch. They must
        // close then: while this process held a pipe's write end, reading that pipe would never
        // reach end-of-file.
        std::array<StreamEnds, 3> streams{open_stream(stdin_, true), open_stream(out, false),
                                          open_stream(err, false)};
        UniqueFd socket;
        if (listen_socket_) socket = duplicate_above_low_descriptors(listen_socket_.get());

        detail::LaunchPlan plan;
        plan.program = exec.program.c_str();
        plan.argv = exec.argv.data();
        plan.envp = exec.envp.data();
        plan.listen_pid_digits = exec.listen_pid_digits;
        for (int i = 0; i < 3; ++i) plan.stdio[i] = streams[i].child.get();
        plan.descriptor3 = socket.get();
        plan.working_directory = directory ? directory->c_str() : nullptr;
        if (end_with_parent_) plan.end_with_parent = ::getpid();
        plan.own_process_group = own_process_group_;
        // Declared outside the block because the plan keeps a pointer to it until launch()
        // returns.
        sock_fprog filter{};
        if (syscall_filter_) {
            filter.len = static_cast<unsigned short>(syscall_filter_->program.size());
            // The kernel only reads the program.
            filter.filter = const_cast<sock_filter*>(syscall_filter_->program.data());
            plan.syscall_filter = &filter;
        }

        const auto launched = detail::launch(plan);
        if (const auto* failure = std::get_if<detail::LaunchFailure>(&launched))
            throw launch_failure_error(*failure, directory_);
        const pid_t pid = std::get<pid_t>(launched);

        // The child has not been reaped yet, so even if it has already ended, its pid still names
        // it.
        const int pidfd = detail::pidfd_open(pid);
        if (pidfd < 0) {
            // Saved first, as kill() and waitpid() may overwrite errno.
            const int error = errno;
            ::kill(pid, SIGKILL);
            int ignored;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            throw_os_error(error, "pidfd_open");
        }
        auto state = std::make_unique<detail::ChildState>(
            program_.native(), pid, detail::ChildState::Pipe(executor, pidfd), kill_on_drop_);
        // Set before the pipes are wrapped: if that throws, the destructor of ChildState takes
        // care of the child and reads both fields.
        state->own_process_group = own_process_group_;
        state->held_until_ended = held_until_ended_;
        auto parent_end = [&](StreamEnds& ends) -> std::optional<detail::ChildState::Pipe> {
            if (!ends.parent) return std::nullopt;
            return detail::ChildState::Pipe(executor, ends.parent.release());
        };
        state->stdin_pipe = parent_end(streams[0]);
        state->stdout_pipe = parent_end(streams[1]);
        state->stderr_pipe = parent_end(streams[2]);
        return Child(std::move(state));
    } catch (...) {
        throw current_error().context(fmt::format("Failed to spawn `{}`", program_.string()));
    }
}

}  // namespace vz::process
