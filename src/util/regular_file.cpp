/*
 * Reads a whole file into a string under a byte limit, and takes stamps of files from their stat
 * data. The functions that take a path open it without blocking and pass the descriptor to
 * read_opened, which checks the kind of file before read_all collects the bytes. The check is made
 * on the open descriptor, so the file examined is the file read even if the path is replaced
 * meanwhile.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "platform/os/file_times.hpp"
#include "util/secret.hpp"
#include "util/unique_fd.hpp"

namespace vz {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    // The seconds are widened before the multiplication, so a narrower time_t cannot overflow in
    // it; 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}


// Moves `out` into a larger allocation, wiping the old one, so no copy of the
// bytes is left behind by the growth.
void grow(std::string& out, std::size_t capacity) {
    std::string larger;
    larger.reserve(capacity);
    larger.append(out);
    wipe_buffer(out);
    out.swap(larger);
}

// Waits until the pipe `fd` has bytes, or its writer has left. A FIFO that
// no writer has opened yet waits for one.
void wait_readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    // No timeout: the wait lasts until something happens. A departed writer is reported as a
    // hang-up, which poll returns without being asked for it.
    while (::poll(&wait, 1, -1) < 0)
        if (errno != EINTR) throw_os_error(errno);
}

// Reads `fd` to its end; a pipe is waited on between reads, since it was
// opened without blocking.
void read_all(int fd, bool pipe, std::size_t max_bytes, std::size_t expected, std::string& out) {
    // A file of the size fstat gave fits without growing; the minimum keeps a huge stated size
    // from reserving far beyond the limit.
    out.reserve(std::min(expected, max_bytes) + 1);
    std::array<char, 4096> buffer{};
    // The destructor zeroes the stack buffer on every way out, the throws included.
    struct Wipe {
        std::array<char, 4096>& buffer;
        ~Wipe() { secure_wipe(buffer.data(), buffer.size()); }
    } wipe{buffer};
    for (;;) {
        if (pipe) wait_readable(fd);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || (pipe && errno == EAGAIN))) continue;
        if (n < 0) throw_os_error(errno);
        if (n == 0) return;
        const auto got = static_cast<std::size_t>(n);
        // Each append has passed this test and `out` starts empty, so its size never exceeds
        // max_bytes and the subtraction cannot wrap. With a limit of 8, a first read of 9 bytes is
        // refused before any is stored.
        if (got > max_bytes - out.size())
            throw Error::from(FileTooLarge(fmt::format("the file is larger than {} bytes", max_bytes)));
        // Growing here first keeps append from reallocating by itself, which would release the old
        // bytes unwiped.
        if (out.size() + got > out.capacity()) grow(out, std::max(out.capacity() * 2, out.size() + got));
        out.append(buffer.data(), got);
    }
}

int open_for_reading(const std::filesystem::path& path, Links links) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; O_NOFOLLOW makes a link
    // as the last component fail with ELOOP.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) throw_os_error(errno);
    return fd;
}

FileStamp read_opened(int fd, const std::filesystem::path& path, std::size_t max_bytes, bool pipes, std::string& out) {
    wipe_buffer(out);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw_os_error(errno);
    // A directory can be opened for reading, so it has to be turned away here.
    if (S_ISDIR(status.st_mode)) throw_os_error(EISDIR);
    const bool pipe = pipes && S_ISFIFO(status.st_mode);
    if (!S_ISREG(status.st_mode) && !pipe)
        throw Error::from(NotRegularFile(fmt::format("{} is not a regular file", path.string())));
    try {
        read_all(fd, pipe, max_bytes, static_cast<std::size_t>(status.st_size), out);
    } catch (...) {
        wipe_buffer(out);
        throw;
    }
    // The status dates from before the read, so a change made during it that moves the size or
    // time shows against a later stamp_of.
    return FileStamp::of(status);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& status) {
    return FileStamp{status.st_dev, status.st_ino, status.st_size, nanoseconds(platform::modified_time(status))};
}

FileStamp read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                            std::string& out) {
    // Wiped before the open too, so a failed open also leaves `out` empty.
    wipe_buffer(out);
    const UniqueFd fd(open_for_reading(path, links));
    return read_opened(fd.get(), path, max_bytes, false, out);
}

FileStamp read_regular_file(int fd, const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
    return read_opened(fd, path, max_bytes, false, out);
}

void read_regular_file_or_pipe(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
    wipe_buffer(out);
    const UniqueFd fd(open_for_reading(path, Links::follow));
    read_opened(fd.get(), path, max_bytes, true, out);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    std::string out;
    read_regular_file(path, max_bytes, links, out);
    return out;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path, Links links) {
    struct stat status {};
    // lstat describes the link itself, so with `refuse` a link gets its own stamp, not its
    // target's.
    const int result = links == Links::refuse ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status);
    if (result != 0) return std::nullopt;
    return FileStamp::of(status);
}

}  // namespace vz
