/*
 * Writes files by way of a temporary sibling that is renamed over the target, and clears up
 * siblings left by interrupted runs. Both writers differ just in how they name and open the
 * temporary; they then share one path: fill, set the mode, flush, rename, flush the directory. The
 * temporary's owner object unlinks it on the way out unless the rename succeeded, so an exception
 * at an earlier step leaves the target as it was. The cleanup recognises leftovers by the name
 * pattern the unique-name writer produces, then checks the file itself before unlinking.
 */
#include "util/atomic_file.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "error/error.hpp"
#include "error/os_error.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

// A bare "nix.conf" has an empty parent, which cannot be opened as a directory, so "." is used.
// The answer comes from the text of the path alone; no link is resolved.
fs::path directory_of(const fs::path& path) {
    auto directory = path.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
    // Takes over a file that already exists at `path` and is open as `fd`; from here on the
    // destructor will unlink that name.
    TemporaryFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        // After a successful rename the old name is no longer ours, so it must not be unlinked. A
        // failure here is ignored, as the destructor may be running during an exception.
        if (!renamed_) ::unlink(path_.c_str());
    }

    // The file stays private (mkostemp's 0600) until it is whole.
    void fill(std::string_view content, mode_t mode) {
        // write() may take less than it was given: of 10 bytes it may store 4, and the next round
        // sends the remaining 6. Empty content skips the loop and still gives a complete, empty
        // file.
        while (!content.empty()) {
            const auto written = ::write(fd_.get(), content.data(), content.size());
            if (written < 0) {
                // Interrupted before anything was written, so the same bytes are tried again.
                if (errno == EINTR) continue;
                throw_os_error(errno, fmt::format("failed to write {}", path_.string()));
            }
            content.remove_prefix(static_cast<std::size_t>(written));
        }
        // fchmod is not subject to the umask, so the file gets exactly `mode`. It comes before
        // fsync so that the flush covers the mode too.
        if (::fchmod(fd_.get(), mode) != 0)
            throw_os_error(errno, fmt::format("failed to set the mode of {}", path_.string()));
        // Must precede the rename: otherwise a crash could leave the target's name on a file whose
        // data never reached the disk.
        if (::fsync(fd_.get()) != 0)
            throw_os_error(errno, fmt::format("failed to flush {}", path_.string()));
        fd_.reset();
    }

    void rename_to(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            throw_os_error(errno, fmt::format("failed to rename {} to {}", path_.string(),
                                              target.string()));
        // Set only once rename has succeeded; a failed one leaves the flag false and the
        // destructor removes the temporary.
        renamed_ = true;
    }

private:
    fs::path path_;
    UniqueFd fd_;
    bool renamed_ = false;
};

void replace(TemporaryFile& temporary, const fs::path& target, std::string_view content,
             mode_t mode) {
    temporary.fill(content, mode);
    temporary.rename_to(target);
    // The target already has the new content here, so a failure is rethrown as its own type,
    // letting a caller tell it from one that left the target unchanged.
    try {
        sync_directory(directory_of(target));
    } catch (const Error& e) {
        throw NotFlushed(e);
    }
}

constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kUniqueSuffixSize = 6;

// ".NAME.tmp.XXXXXX" with a name of at least one character, the X being what
// mkostemp puts there.
bool is_unique_temporary(std::string_view name) {
    // The tail is 5 + 6 = 11 characters, so the shortest match has 13, as in ".x.tmp.000000".
    // ".tmp.abcdef" has 11 and is refused because no name stands before the infix.
    const std::size_t tail = kTemporaryInfix.size() + kUniqueSuffixSize;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - tail, kTemporaryInfix.size()) != kTemporaryInfix) return false;
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    for (char c : name.substr(name.size() - kUniqueSuffixSize))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The same for the target named `target_name` only.
bool is_unique_temporary_of(std::string_view name, std::string_view target_name) {
    const std::size_t tail = kTemporaryInfix.size() + kUniqueSuffixSize;
    // The length check ties the match to the whole name: for target "b", ".b.c.tmp.abcdef" also
    // has "b" at position 1 but is 15 characters long, not 13.
    return is_unique_temporary(name) && name.size() == 1 + target_name.size() + tail &&
           name.substr(1, target_name.size()) == target_name;
}

// Removes `path` when it is what the writer makes: a regular file of this
// user's with no other name. Anything else there is someone else's.
void remove_if_ours(const fs::path& path) {
    struct stat status {};
    // lstat judges a symbolic link itself and not what it points to. An entry that cannot be
    // inspected is left alone without an error.
    if (::lstat(path.c_str(), &status) != 0) return;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) return;
    // ENOENT means the entry vanished since the lstat, which is the result wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_os_error(errno, fmt::format("failed to remove {}", path.string()));
}

// Walks one directory level and offers each entry's bare file name to `ours`; names it accepts
// still have to pass remove_if_ours.
template <class Ours>
void remove_leftovers(const fs::path& directory, Ours ours) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec == std::errc::no_such_file_or_directory) return;
    // The loop stops on an error as well as at the end, so the check after it reports a failed
    // open and a failed step alike.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (ours(it->path().filename().native())) remove_if_ours(it->path());
    }
    if (ec) throw_os_error(ec.value(), fmt::format("failed to list {}", directory.string()));
}

}  // namespace

// Flushing a file does not by itself make its directory entry durable; the directory needs an
// fsync of its own. O_DIRECTORY makes the open fail on anything else.
void sync_directory(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_os_error(errno, fmt::format("failed to open directory {}", directory.string()));
    if (::fsync(fd.get()) != 0)
        throw_os_error(errno, fmt::format("failed to flush directory {}", directory.string()));
}

void write_file_atomically(const fs::path& target, std::string_view content, mode_t mode) {
    auto name = (directory_of(target) / ("." + target.filename().string() + std::string(kTemporaryInfix) + "XXXXXX"))
                    .string();
    // mkostemp replaces the six X in the buffer itself, so `name` has to be writable and holds the
    // real path afterwards.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) throw_os_error(errno, fmt::format("failed to create a temporary file for {}", target.string()));
    TemporaryFile temporary(name, std::move(fd));
    replace(temporary, target, content, mode);
}

void write_file_atomically(const fs::path& target, std::string_view content, mode_t mode,
                           const fs::path& temporary_path) {
    // Being in one directory keeps the rename within one file system. The comparison is textual,
    // so two spellings of the same directory, such as "/d" and "/d/.", are refused.
    if (directory_of(temporary_path) != directory_of(target))
        throw Error(fmt::format("temporary file {} is not in the directory of {}",
                                temporary_path.string(), target.string()));
    // unlink removes a symbolic link itself, never the file behind it.
    if (::unlink(temporary_path.c_str()) != 0 && errno != ENOENT)
        throw_os_error(errno, fmt::format("failed to remove the stale {}", temporary_path.string()));
    // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of writing
    // into a file made by someone else.
    UniqueFd fd(::open(temporary_path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_os_error(errno, fmt::format("failed to create {}", temporary_path.string()));
    TemporaryFile temporary(temporary_path, std::move(fd));
    replace(temporary, target, content, mode);
}

void remove_atomic_leftovers(const fs::path& directory) { remove_leftovers(directory, is_unique_temporary); }

void remove_atomic_leftovers_of(const fs::path& target) {
    const std::string name = target.filename().native();
    // Capturing `name` by reference is fine because the predicate is used only during this call.
    remove_leftovers(directory_of(target), [&name](std::string_view entry) { return is_unique_temporary_of(entry, name); });
}

UniqueFd create_private_file(const fs::path& path) {
    // An existing file is emptied by the open itself, before its mode is corrected below, so old
    // content is never kept.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_os_error(errno, fmt::format("failed to create {}", path.string()));
    struct stat status {};
    // Inspects the open descriptor and not the path, so the answer is about the very file that
    // will be written.
    if (::fstat(fd.get(), &status) != 0)
        throw_os_error(errno, fmt::format("failed to inspect {}", path.string()));
    if (!S_ISREG(status.st_mode)) throw Error(fmt::format("{} is not a regular file", path.string()));
    // The mode given to open counts only when the file is created; an existing one would otherwise
    // keep its wider permissions.
    if (::fchmod(fd.get(), 0600) != 0)
        throw_os_error(errno, fmt::format("failed to set the mode of {}", path.string()));
    return fd;
}

}  // namespace vz
