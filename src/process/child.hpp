#pragma once
// A running (or finished) child process. Move-only; what happens when the
// handle goes away while the child still runs depends on kill-on-drop: the
// child gets SIGKILL, or keeps running; either way it is reaped in the
// background, so it never stays a zombie.

#include "process/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vz::process {

// What a finished child wrote, with how it ended.
struct Output {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
};

namespace detail {
struct ChildState;
}

class Child {
public:
    explicit Child(std::unique_ptr<detail::ChildState> state) noexcept;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const noexcept;

    // Reaps the child if it has ended, without waiting.
    std::optional<ExitStatus> try_wait();
    // Waits (asynchronously) until the child ends and reaps it. Once reaped,
    // returns the same status again.
    boost::asio::awaitable<ExitStatus> wait();

    // Sends SIGKILL. Does nothing once the child has been reaped.
    void kill();
    // Sends `number`. Does nothing once the child has been reaped.
    void signal(int number);

    // Whether standard input is a pipe that is still open.
    bool has_stdin() const noexcept;
    // Writes all of `data` to the standard input pipe. Await it at once: the
    // caller's buffer is written in place, so a password is never copied.
    boost::asio::awaitable<void> write_stdin(std::string_view data);  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): lends a secret without a copy; every caller awaits it at once
    // Closes the standard input pipe, so the child reads end-of-file.
    void close_stdin() noexcept;

    // Closes standard input, reads the captured standard output and standard
    // error together until both end, then waits for the child. A stream that
    // is not captured comes back empty.
    boost::asio::awaitable<Output> output();

private:
    std::unique_ptr<detail::ChildState> state_;
};

}  // namespace vz::process
