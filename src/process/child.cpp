#include "process/child.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "process/child_state.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include "process/pidfd.hpp"
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

namespace vz::process {
namespace asio = boost::asio;

namespace detail {
namespace {

// Waits for `pid` on a thread of its own, so a child that outlives its handle
// is reaped whenever it ends, independent of any event loop; `held` goes
// with it.
void reap_in_background(pid_t pid, std::shared_ptr<const void> held) noexcept {
    try {
        std::thread([pid, held = std::move(held)]() mutable {
            int ignored;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            held.reset();
        }).detach();
    } catch (...) {
        // Without a thread the child stays a zombie until this process ends.
    }
}

}  // namespace

ChildState::~ChildState() {
    if (status || pid < 0) return;
    if (kill_on_drop) {
        // Until the leader is reaped, its group's number is not reused.
        if (own_process_group) ::kill(-pid, SIGKILL);
        pidfd_send_signal(pidfd.native_handle(), SIGKILL);
    }
    int ignored;
    if (::waitpid(pid, &ignored, WNOHANG) == pid) return;
    reap_in_background(pid, std::move(held_until_ended));
}

}  // namespace detail

namespace {

asio::awaitable<std::string> read_to_end(std::optional<detail::ChildState::Pipe> pipe) {
    std::string data;
    if (!pipe) co_return data;
    std::array<char, 16384> chunk;
    for (;;) {
        auto [error, length] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        data.append(chunk.data(), length);
        if (error == asio::error::eof) break;
        if (error) throw_os_error(error.value(), "failed to read a pipe");
    }
    co_return data;
}

}  // namespace

Child::Child(std::unique_ptr<detail::ChildState> state) noexcept : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const noexcept { return state_->pid; }

std::optional<ExitStatus> Child::try_wait() {
    auto& state = *state_;
    if (state.status) return state.status;
    int raw = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(state.pid, &raw, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) throw os_error_report(errno, fmt::format("Failed to wait for `{}`", state.program));
    if (reaped == 0) return std::nullopt;
    state.status = ExitStatus::from_raw(raw);
    return state.status;
}

asio::awaitable<ExitStatus> Child::wait() {
    for (;;) {
        if (auto status = try_wait()) co_return *status;
        // The pidfd turns readable when the child ends.
        co_await state_->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
}

void Child::kill() { signal(SIGKILL); }

void Child::signal(int number) {
    auto& state = *state_;
    if (state.status) return;
    if (detail::pidfd_send_signal(state.pidfd.native_handle(), number) != 0)
        throw os_error_report(errno, fmt::format("Failed to send signal {} to `{}`", number, state.program));
}

bool Child::has_stdin() const noexcept { return state_->stdin_pipe.has_value(); }

asio::awaitable<void> Child::write_stdin(std::string_view data) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): lends a secret without a copy; every caller awaits it at once
    auto& state = *state_;
    if (!state.stdin_pipe) throw Error(fmt::format("The standard input of `{}` is not an open pipe", state.program));
    try {
        co_await asio::async_write(*state.stdin_pipe, asio::buffer(data), asio::use_awaitable);
    } catch (...) {
        throw current_error().context(fmt::format("Failed to write to the standard input of `{}`", state.program));
    }
}

void Child::close_stdin() noexcept { state_->stdin_pipe.reset(); }

asio::awaitable<Output> Child::output() {
    auto& state = *state_;
    close_stdin();
    std::tuple<std::string, std::string> captured;
    try {
        // Both at once: a child blocked on a full stderr pipe never finishes stdout.
        captured = co_await rt::join(read_to_end(std::exchange(state.stdout_pipe, std::nullopt)),
                                     read_to_end(std::exchange(state.stderr_pipe, std::nullopt)));
    } catch (...) {
        throw current_error().context(fmt::format("Failed to read the output of `{}`", state.program));
    }
    const ExitStatus status = co_await wait();
    co_return Output{status, std::move(std::get<0>(captured)), std::move(std::get<1>(captured))};
}

}  // namespace vz::process
