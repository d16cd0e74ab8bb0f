/*
 * Keeps telemetry on the local machine: batches are appended to a log file and check-ins are
 * answered from a second, optional file. `open` acquires both descriptors at once, so a bad path
 * fails there and not at the first event. `submit` writes, flushes and syncs one line under
 * `writer_lock`, while `checkin` rereads its whole file under `checkin_lock`, so neither has to
 * wait for the other. Failed opens, reads and writes surface as `vz::Error` with the path and the
 * system's error text.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "orlimar_ivs/transport.hpp"
#include "error/os_error.hpp"
#include "util/unique_fd.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::transport::file"};

constexpr std::size_t writer_buffer_size = 8192;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The batch log, truncated, readable by its owner only whatever the umask:
// the events describe the machine and its user. A log that is not a regular
// file (a pipe, a terminal) keeps its mode.
std::unique_ptr<std::FILE, FileCloser> open_log(const std::string& path) {
    // Reads `errno` when called, so it has to be called straight after the failing call, before
    // anything else can overwrite it.
    const auto failure = [&] {
        return vz::Error(fmt::format("Failure opening file '{}': {}", path, vz::os_error(errno).display())).without_location();
    };
    vz::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw failure();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw failure();
    // The mode given to `open` applies only to a file it creates. One that already existed with
    // 0644 keeps those bits, differs from 0600 and is narrowed here.
    if (S_ISREG(status.st_mode) && (status.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) throw failure();
    // `fdopen` takes the descriptor over only on success. Until the release below, `fd` still owns
    // it, so a failure closes it exactly once; afterwards `fclose` does.
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "w"));
    if (!file) throw failure();
    (void)fd.release();
    return file;
}

}  // namespace

struct FileTransport::State {
    std::string log_path;
    std::mutex writer_lock;
    std::unique_ptr<std::FILE, FileCloser> writer;
    // Set only when a check-in file was given and opened. `checkin` tests this, not the
    // descriptor.
    std::optional<std::string> checkin_path;
    // Guards the file offset of `checkin_file`, which concurrent check-ins would otherwise move
    // under each other.
    std::mutex checkin_lock;
    vz::UniqueFd checkin_file;
};

FileTransport::FileTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileTransport::~FileTransport() = default;

std::shared_ptr<FileTransport> FileTransport::open(std::string log_path, std::optional<std::string> checkin_path) {
    auto state = std::make_unique<State>();
    state->writer = open_log(log_path);
    // Has to precede the first write: `setvbuf` may only be used before any other operation on the
    // stream.
    std::setvbuf(state->writer.get(), nullptr, _IOFBF, writer_buffer_size);
    state->log_path = std::move(log_path);
    if (checkin_path) {
        state->checkin_file.reset(::open(checkin_path->c_str(), O_RDONLY | O_CLOEXEC));
        if (!state->checkin_file) {
            throw vz::Error(fmt::format("Failure opening file '{}': {}", *checkin_path, vz::os_error(errno).display()))
                .without_location();
        }
        state->checkin_path = std::move(checkin_path);
    }
    return std::make_shared<FileTransport>(std::move(state));
}

boost::asio::awaitable<Checkin> FileTransport::checkin(Json /*session_properties*/) {
    if (!state_->checkin_path) throw vz::Error("No configuration.").without_location();
    std::string content;
    {
        // Covers the seek and the whole read loop, since both use the one shared offset. Nothing
        // is awaited while the lock is held, so the coroutine cannot be suspended with it.
        std::lock_guard lock(state_->checkin_lock);
        int fd = state_->checkin_file.get();
        // A failed seek is logged and not thrown: a pipe, for instance, cannot seek, and reading
        // then continues from where it stands.
        if (::lseek(fd, 0, SEEK_SET) < 0) {
            kLog.debug({vz::log::field("e", vz::os_error(errno).display())},
                       "Resetting to the beginning of the checkin file stream failed");
        }
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A signal interrupted the read before any byte arrived; nothing was lost, so it is
            // simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                throw vz::Error(fmt::format("Failure reading the IVS diagnostics log at '{}': {}",
                                            *state_->checkin_path, vz::os_error(errno).display()))
                    .without_location();
            }
            // Zero means end of file. A regular file of 5000 bytes typically takes three reads:
            // 4096, 904, then 0.
            if (n == 0) break;
            content.append(chunk, static_cast<std::size_t>(n));
        }
    }
    co_return parse_checkin(content);
}

boost::asio::awaitable<void> FileTransport::submit(const Batch& batch) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the submitter awaits each submission at once, with the batch's events in its own frame
    // The text is built before the lock is taken, so other submitters wait only for the writing
    // itself.
    std::string line = batch_text(batch);
    line += '\n';
    std::lock_guard lock(state_->writer_lock);
    std::FILE* out = state_->writer.get();
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
        throw vz::Error(fmt::format("Failure writing to the IVS diagnostics log at '{}': {}", state_->log_path,
                                    vz::os_error(errno).display()))
            .without_location();
    }
    // The order matters: `fflush` hands the stdio buffer to the kernel and `fsync` then pushes it
    // to the device. Syncing first would miss bytes still in the buffer.
    if (std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0) {
        throw vz::Error(fmt::format("Failure flushing the IVS diagnostics log at '{}': {}", state_->log_path,
                                    vz::os_error(errno).display()))
            .without_location();
    }
    co_return;
}

}  // namespace orlimar_ivs
