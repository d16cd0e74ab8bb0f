#pragma once
// Reading a whole file we rely on: the open never blocks (a FIFO or a device
// in its place cannot hold us), only a regular file is read, and never more
// than a limit (a link to an endless device cannot grow our memory).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace vz {

// Whether a symbolic link as the last component of the path is followed. Paths
// we own are read with `refuse`; paths a user names (a netrc source, a token
// file given on the command line) may be links.
enum class Links { refuse, follow };

// What tells one version of a file from another without reading it: a file
// replaced by a rename has a new inode, one rewritten in place a new time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;

    static FileStamp of(const struct stat& status);
    bool operator==(const FileStamp&) const = default;
};

// Root causes of a refused file (found with vz::Error::find).
class NotRegularFile : public TypedError<NotRegularFile> {
public:
    explicit NotRegularFile(std::string message) : TypedError(std::move(message)) {}
};
class FileTooLarge : public TypedError<FileTooLarge> {
public:
    explicit FileTooLarge(std::string message) : TypedError(std::move(message)) {}
};

// Reads the whole regular file at `path` into `out` (replacing what it held)
// and returns its stamp. Throws vz::Error whose cause is a std::system_error
// with errno for a failed open or read (ENOENT: no file; ELOOP: a refused link;
// EISDIR: a directory), NotRegularFile ("<path> is not a regular file") or
// FileTooLarge ("the file is larger than <max_bytes> bytes"). Every buffer the
// bytes pass through, `out` included on a failure, is wiped, so secrets may be
// read this way.
FileStamp read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                            std::string& out);
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links);
// read_regular_file for a file a user names on the command line (a token
// file): links are followed, and a pipe (a FIFO, /dev/stdin fed by a pipe, a
// shell's `<(…)`) is read too, to its end with the same limit, waiting for
// its writer as long as it takes. Anything else but a regular file is refused
// as there ("… is not a regular file", EISDIR).
void read_regular_file_or_pipe(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);
// The same for a file already open for reading as `fd`, from its current
// offset; `path` only names it in messages.
FileStamp read_regular_file(int fd, const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// The stamp of what is at `path` now, without following a link at the last
// component with `refuse`; nothing when it cannot be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path, Links links);

}  // namespace vz
