#pragma once
// A builder for child processes: an explicit program and argument list (no
// shell), an environment built here in the parent, the working directory, the
// three standard streams, kill-on-drop, and an optional listening socket handed
// over as descriptor 3 the way socket activation expects it.

#include "process/child.hpp"
#include "process/exit_status.hpp"
#include "process/syscall_filter.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::process {

// Where a standard stream of the child goes. `piped` gives the parent the
// other end (a writable stdin, captured stdout / stderr).
enum class Stdio { inherit, null, piped };

class Command {
public:
    // `program` is run as given; it is looked up on PATH only after search_path().
    explicit Command(std::filesystem::path program);

    Command& arg(std::string value);
    Command& args(std::initializer_list<std::string_view> values);
    template <class Range>
    Command& args(const Range& values) {
        for (const auto& value : values) arg(std::string(value));
        return *this;
    }

    // The environment starts as this process's own (read at spawn time).
    Command& env(std::string name, std::string value);
    Command& env_remove(std::string name);
    // Starts from an empty environment and forgets earlier env() calls.
    Command& env_clear();

    Command& current_dir(std::filesystem::path directory);

    // All three are inherited unless set.
    Command& set_stdin(Stdio how);
    Command& set_stdout(Stdio how);
    Command& set_stderr(Stdio how);

    // A child whose handle is dropped while it runs gets SIGKILL (with its
    // whole process group, when it leads one of its own).
    Command& kill_on_drop(bool enabled);
    // The child leads a new process group, so that whatever it starts ends
    // with it.
    Command& own_process_group(bool enabled);
    // `held` is let go only once the child has ended and been reaped, also
    // when its handle was dropped while it ran: a lock guarding what the
    // child does is released after the child, never before.
    Command& held_until_ended(std::shared_ptr<const void> held);
    // The child gets SIGKILL when the thread that spawned it ends (with this
    // process, for the main thread), and does not start when the process
    // already ended during the spawn. Spawn from a thread that lives as long
    // as the child should.
    Command& end_with_parent(bool enabled);

    // A program name without '/' is looked up in the PATH of the child's
    // environment.
    Command& search_path(bool enabled = true);

    // The child gets `socket` as descriptor 3 (without close-on-exec); every
    // descriptor above 3 is closed in the child. Without a socket, every
    // descriptor above 2 is closed. Setting LISTEN_FDS / LISTEN_FDNAMES is
    // up to the caller (env()).
    Command& listen_socket(UniqueFd socket);
    // Sets LISTEN_PID to the child's own process id (written in the child).
    Command& listen_pid(bool enabled);

    // The child runs under `filter`, installed with no_new_privs just before
    // exec; a child that cannot install it does not start.
    Command& syscall_filter(std::shared_ptr<const SyscallFilter> filter);

    const std::filesystem::path& program() const noexcept { return program_; }

    // status() and output() read the command when first resumed, so the
    // command must outlive them (a temporary in the co_await's own statement
    // does).
    //
    // Starts the child; its pipes and exit notification live on `executor`.
    // Throws a vz::Error naming the program when the child cannot be started
    // (including an exec failure, reported back from the child).
    Child spawn(const boost::asio::any_io_executor& executor) const;
    // Spawns on the current executor and waits for the child to end.
    boost::asio::awaitable<ExitStatus> status() const;
    // Spawns with standard output and standard error captured (whatever was
    // set for them), reads both and waits for the child to end.
    boost::asio::awaitable<Output> output() const;

private:
    Child spawn_with(const boost::asio::any_io_executor& executor, Stdio out, Stdio err) const;

    std::filesystem::path program_;
    std::vector<std::string> args_;
    bool clear_env_ = false;
    std::map<std::string, std::optional<std::string>> env_changes_;  // nullopt removes
    std::optional<std::filesystem::path> directory_;
    Stdio stdin_ = Stdio::inherit;
    Stdio stdout_ = Stdio::inherit;
    Stdio stderr_ = Stdio::inherit;
    bool kill_on_drop_ = false;
    bool own_process_group_ = false;
    std::shared_ptr<const void> held_until_ended_;
    bool end_with_parent_ = false;
    bool search_path_ = false;
    UniqueFd listen_socket_;
    bool listen_pid_ = false;
    std::shared_ptr<const SyscallFilter> syscall_filter_;
};

}  // namespace vz::process
