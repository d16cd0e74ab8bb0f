/*
 * Writes to the C stdout stream and turns failed writes into errors. A broken pipe met by a write
 * or flush is remembered in one atomic flag, which a caller can query before choosing
 * end_as_reader_gone.
 */
#include "util/standard_output.hpp"

#include "error/error.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace vz {
namespace {

std::atomic<bool> reader_gone{false};

// The system's reason for the failure just seen, noting a reader gone.
const char* failure_reason() noexcept {
    // Copied first, before another call can change errno.
    const int error = errno;
    if (error == EPIPE) reader_gone.store(true);
    return std::strerror(error);
}

}  // namespace

void write_standard_output(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Error(fmt::format("failed to write to standard output: {}", failure_reason()));
}

std::string_view finish_standard_output() noexcept {
    if (std::fflush(stdout) != 0) return failure_reason();
    // The stream's error flag outlives a failed write, so a loss is reported even when this flush
    // succeeds.
    if (std::ferror(stdout) != 0) return "an earlier write failed";
    return {};
}

bool standard_output_reader_gone() noexcept { return reader_gone.load(); }

void end_as_reader_gone() noexcept {
    // With the default action restored and the signal unblocked, raise kills the process; _Exit
    // covers a raise that returns.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

}  // namespace vz
