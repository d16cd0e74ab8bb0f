/*
 * Keeps a record of the old and new text of a file to be rewritten, so that a rewrite cut short
 * can be recognised and finished. Records lie in a private directory below the user's state
 * directory, named by the file's device and inode. The methods that touch the directory go through
 * open, which checks it, caches its descriptor and sweeps away unfinished records. keep writes a
 * record under a temporary name and renames it into place, find and replaced_at read records back,
 * and remove and retire take them away. rewrite_image and left_by_rewrite work on texts alone and
 * tell which contents an interrupted rewrite can leave.
 */
#include "command/fix/hashes/records.hpp"

#include "command/fix/hashes/file_write.hpp"
#include "command/fix/hashes/scan.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "platform/beneath.hpp"
#include "platform/file_calls.hpp"
#include "platform/os/file_times.hpp"
#include "util/digest.hpp"
#include "util/directories.hpp"
#include "util/regular_file.hpp"
#include "util/uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace vz::command::fix_hashes {
namespace {

constexpr mode_t kPrivate = 0700;
constexpr std::string_view kFirstLine = "veltrane-zivi fix hashes record 2";
// Records of an earlier version name no path.
constexpr std::string_view kFirstLineWithoutPath = "veltrane-zivi fix hashes record 1";
// A header with a path of at most PATH_MAX bytes, and the old and the new
// text of a file of at most kSourceLimit bytes, which a rewrite leaves at
// most that long as well.
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kRecordLimit = 2 * kSourceLimit + kHeaderLimit;
// Records being written: a fresh random name each, locked by their writer.
constexpr std::string_view kUnfinished = ".new-";
// A suffix such as in "2049-17.retired" keeps the file out of is_record_name, so a record moved
// aside no longer counts as a record.
constexpr std::string_view kRetired = ".retired";
// The most entries of the directory that one run looks at.
constexpr std::size_t kEntryLimit = 10000;

// The path is preceded by its length in bytes, so one that holds blanks or newlines reads back
// exactly. The empty line at the end separates the header from the two texts, which follow without
// a separator.
std::string header(const struct stat& file, const std::filesystem::path& path, std::string_view old_text,
                   std::string_view new_text) {
    return fmt::format("{}\ndevice {}\ninode {}\npath {} {}\nold {} {}\nnew {} {}\n\n", kFirstLine, file.st_dev,
                       file.st_ino, path.native().size(), path.native(), old_text.size(), sha256_hex(old_text),
                       new_text.size(), sha256_hex(new_text));
}

// What a record's header says.
struct Head {
    dev_t device = 0;
    ino_t inode = 0;
    // Stays empty for a record whose first line is the one without a path.
    std::optional<std::filesystem::path> file;
    std::size_t old_size = 0;
    // The digests are views into the text that was parsed, so a Head must not be used after that
    // text is gone.
    std::string_view old_digest;
    std::size_t new_size = 0;
    std::string_view new_digest;
    // Where the texts begin.
    std::size_t size = 0;
};

// A cursor over the header. A step that fails leaves the position where it was, which lets
// parse_head try a second first line after the first did not match.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }
    // from_chars takes no leading blank or plus sign and reports a number too large for N as an
    // error, so such a header is refused.
    template <class N>
    bool number(N& value) {
        const auto* start = text_.data() + at_;
        const auto [end, error] = std::from_chars(start, text_.data() + text_.size(), value);
        if (error != std::errc() || end == start) return false;
        at_ += static_cast<std::size_t>(end - start);
        return true;
    }
    bool take(std::size_t count, std::string_view& out) {
        // Compared by subtraction because the count may come from the file: at_ + count could wrap
        // round, while at_ never exceeds the size.
        if (text_.size() - at_ < count) return false;
        out = text_.substr(at_, count);
        at_ += count;
        return true;
    }
    std::size_t offset() const { return at_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<Head> parse_head(std::string_view content) {
    Reader reader(content);
    Head head;
    const bool named = reader.literal(kFirstLine);
    if (!named && !reader.literal(kFirstLineWithoutPath)) return std::nullopt;
    // The literal begins with the newline, so a first line that merely starts like a known one,
    // such as "record 20", is refused here.
    if (!reader.literal("\ndevice ") || !reader.number(head.device) || !reader.literal("\ninode ") ||
        !reader.number(head.inode) || !reader.literal("\n"))
        return std::nullopt;
    if (named) {
        std::size_t length = 0;
        std::string_view path;
        if (!reader.literal("path ") || !reader.number(length) || !reader.literal(" ") || !reader.take(length, path) ||
            !reader.literal("\n"))
            return std::nullopt;
        head.file = std::filesystem::path(path);
    }
    // 64 is the length of a SHA-256 digest in hexadecimal digits.
    if (!reader.literal("old ") || !reader.number(head.old_size) || !reader.literal(" ") ||
        !reader.take(64, head.old_digest) || !reader.literal("\nnew ") || !reader.number(head.new_size) ||
        !reader.literal(" ") || !reader.take(64, head.new_digest) || !reader.literal("\n\n"))
        return std::nullopt;
    head.size = reader.offset();
    return head;
}

// Fills `record` from `content` when it is a whole record of `file`.
void parse(std::string_view content, const struct stat& file, Record& record) {
    // The header is looked for in the first kHeaderLimit bytes alone, the same amount replaced_at
    // reads, so both accept the same headers.
    const auto head = parse_head(content.substr(0, kHeaderLimit));
    // The record's name already gives device and inode, but the header has to agree, so that a
    // record copied to another name is not applied to the wrong file.
    if (!head || head->device != file.st_dev || head->inode != file.st_ino) return;
    const auto texts = content.substr(head->size);
    // The first test keeps the subtraction from wrapping. The texts must fill the rest exactly:
    // with 10 bytes left and an old size of 4, only a new size of 6 will do.
    if (head->old_size > texts.size() || texts.size() - head->old_size != head->new_size) return;
    const auto old_text = texts.substr(0, head->old_size);
    const auto new_text = texts.substr(head->old_size);
    if (sha256_hex(old_text) != head->old_digest || sha256_hex(new_text) != head->new_digest) return;
    // The fields are filled only after the last check, so a record that fails one keeps just what
    // find put in it.
    record.file = head->file;
    record.old_text = old_text;
    record.new_text = new_text;
    record.whole = true;
}

std::filesystem::path home_of(uid_t uid) {
    std::array<char, 16384> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 and sets `found` to null when there is no such user, so both are
    // tested. pw_dir points into `buffer`; the return copies it into a path before the buffer
    // goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        throw Error(fmt::format("the user {} has no home directory", uid));
    return found->pw_dir;
}

// A name made or removed in a directory is sure to survive a crash only after the directory itself
// has been flushed.
void flush_directory(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) throw_os_error(errno, fmt::format("failed to flush {}", path.string()));
}

// The names in the directory open as `fd`, at most kEntryLimit of them.
std::vector<std::string> entries(int fd, const std::filesystem::path& path) {
    // Opened afresh instead of with dup: a duplicate would share its read position with `fd`, and
    // a second listing would start where the first ended. closedir then closes this copy and
    // leaves `fd` open.
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        throw_os_error(error, fmt::format("failed to list {}", path.string()));
    }
    std::vector<std::string> names;
    while (names.size() < kEntryLimit) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Accepts "2049-17", but not "-17", "2049-17.retired" or a name that begins with ".new-": both
// sides of the first dash must be digits and nothing else.
bool is_record_name(std::string_view name) {
    const auto dash = name.find('-');
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// A name for a record being written that no other has had.
std::string unfinished_name() {
    // 12 random bytes become 24 hexadecimal digits, so the whole name has 29 characters.
    std::array<std::uint8_t, 12> random{};
    fill_random(random);
    std::string name(kUnfinished);
    for (const auto byte : random) name += fmt::format("{:02x}", byte);
    return name;
}

// The first bytes of the file `name` in `directory`, when it is a regular
// file of this user's.
std::optional<std::string> head_of(int directory, const std::string& name, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO. Type and owner are then read from the
    // descriptor, so they are those of the very file that is read.
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
        return std::nullopt;
    // pread may return less than asked, so it is repeated until the limit or the end. A short file
    // gives a short string, and parse_head refuses a header that is cut off.
    std::string content(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const auto n = ::pread(fd.get(), content.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return content;
}

}  // namespace

namespace {

// Whether writing `image` over `old_text` from the first byte on leaves
// `text` at some moment.
bool left_by_writing(std::string_view text, std::string_view old_text, std::string_view image) {
    // How far the text is the image.
    const auto written = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.end(), image.begin(), image.end()).first - text.begin());
    // The image is at least as long as the old text, so the file never shrinks while it is
    // written. Once longer, it holds nothing but the image's beginning: with old "abc" and image
    // "abXYZ", "abXY" is possible and "ab" is not.
    if (text.size() != old_text.size()) return text.size() > old_text.size() && written == text.size();
    // From where on the text is the old one.
    const auto kept = static_cast<std::size_t>(
        text.rend() - std::mismatch(text.rbegin(), text.rend(), old_text.rbegin(), old_text.rend()).first);
    // At equal size the text must be a beginning of the image followed by the old text's end. With
    // old "aaaa" and image "bbbb", "bbaa" gives written 2 and kept 2 and passes; "abaa" gives
    // written 0 and kept 2 and does not.
    return kept <= written;
}

}  // namespace

// A shorter new text is padded with blanks to the old length, so that writing it covers each old
// byte: 7 new bytes over 10 old ones get 3 blanks.
std::string rewrite_image(std::string_view old_text, std::string_view new_text) {
    std::string image(new_text);
    if (image.size() < old_text.size()) image.append(old_text.size() - image.size(), ' ');
    return image;
}

bool left_by_rewrite(std::string_view text, std::string_view old_text, std::string_view new_text) {
    // The new text is compared by itself because, when shorter than the old one, it has a size
    // that left_by_writing refuses.
    if (text == old_text || text == new_text) return true;
    return left_by_writing(text, old_text, rewrite_image(old_text, new_text));
}

std::filesystem::path Records::state_of_this_user() {
    // Under sudo the environment may still be the user's (sudo -E): root's
    // records never go into their home.
    if (::geteuid() == 0 && std::getenv("SUDO_UID") != nullptr) return home_of(0) / ".local" / "state";
    // A value that is empty or does not start with "/" is ignored, here and for HOME below; the
    // last resort is the home directory in the user database.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') return state;
    const char* home = std::getenv("HOME");
    return (home != nullptr && home[0] == '/' ? std::filesystem::path(home) : home_of(::geteuid())) / ".local" /
           "state";
}

// Only puts the paths together. Nothing is opened or made on disk until a method calls open.
Records::Records(std::filesystem::path state)
    : state_(std::move(state)), directory_(state_ / "veltrane-zivi" / "fix-hashes") {}

// Device 2049 and inode 17 give "2049-17". The name follows the file through a rename, but not
// through a replacement by a new file, which is what replaced_at looks for.
std::filesystem::path Records::path_of(const struct stat& file) const {
    return directory_ / fmt::format("{}-{}", file.st_dev, file.st_ino);
}

// Returns -1 when the directory does not exist and `make` is false. That answer is not cached, so
// a later call with `make` can still create it. The descriptor stays owned by fd_ and callers must
// not close it.
int Records::open(bool make) {
    if (fd_) return fd_.get();
    try {
        const int fd = open_existing(make);
        if (fd >= 0) sweep(fd);
        return fd;
    } catch (const Error& e) {
        throw e.context(fmt::format("Cannot keep what a rewrite needs to be finished after an interruption in {}; "
                                    "set HOME to your own home, or XDG_STATE_HOME to a directory of yours that no "
                                    "one else may write",
                                    directory_.string()));
    }
}

int Records::open_existing(bool make) {
    if (make) {
        // Nothing is made in a directory of another user's, such as the
        // HOME root keeps of a user's through su -m.
        auto existing = state_;
        std::error_code error;
        // Climbs to the nearest ancestor that exists, since that is where the first new directory
        // would be made.
        while (existing != existing.root_path() && !std::filesystem::exists(existing, error))
            existing = existing.parent_path();
        if (!is_own_directory(existing))
            throw Error(fmt::format("{} is not a directory of this user's (uid {})", existing.string(), ::getuid()));
        create_directories(state_, kPrivate);
    }
    UniqueFd at(::open(state_.c_str(), platform::kDirectoryHandle | O_CLOEXEC));
    if (!at && errno == ENOENT && !make) return -1;
    if (!at) throw_os_error(errno, fmt::format("failed to open {}", state_.string()));
    std::filesystem::path path = state_;
    // Each part is opened relative to the descriptor of the one before and without following a
    // link, so the directory that was checked is also the one that is used.
    for (const auto* part : {"veltrane-zivi", "fix-hashes"}) {
        path /= part;
        // A directory that is already there is no error; it goes through the same checks below as
        // a new one.
        if (make && ::mkdirat(at.get(), part, kPrivate) != 0 && errno != EEXIST)
            throw_os_error(errno, fmt::format("failed to make {}", path.string()));
        UniqueFd next(::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && !make) return -1;
        if (!next) throw_os_error(errno, fmt::format("failed to open {}", path.string()));
        struct stat status {};
        if (::fstat(next.get(), &status) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", path.string()));
        // Made by this user, with no way in for anyone else: what no one
        // else can write, no one else can move either. One of theirs that
        // others could only read is made theirs alone.
        if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0)
            throw Error(fmt::format("{} is not a directory that only this user may write", path.string()));
        // Mode 0755 passes the test above, as 0755 & 022 is 0, and is narrowed to 0700 here; 0775
        // has already been refused. This also restores bits that the umask took from a directory
        // just made.
        if ((status.st_mode & 07777) != kPrivate && ::fchmod(next.get(), kPrivate) != 0)
            throw_os_error(errno, fmt::format("failed to set the mode of {}", path.string()));
        at = std::move(next);
    }
    // Set only after both levels have passed, so after a throw the next call starts again from the
    // beginning.
    fd_ = std::move(at);
    return fd_.get();
}

void Records::sweep(int directory) {
    for (const auto& name : entries(directory, directory_)) {
        if (!name.starts_with(kUnfinished)) continue;
        UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Its writer holds its lock until it is renamed into place.
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat held {};
        struct stat named {};
        // Between the open and the lock the writer may have finished and renamed its file. The
        // name is removed only while it still leads to the file that is locked here.
        if (::fstat(fd.get(), &held) == 0 && ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            ::unlinkat(directory, name.c_str(), 0);
    }
}

std::vector<std::string> Records::names(int directory) {
    auto found = entries(directory, directory_);
    std::erase_if(found, [](const std::string& name) { return !is_record_name(name); });
    return found;
}

// Goes by names alone, so a damaged record counts as well.
bool Records::any() {
    const int directory = open(false);
    return directory >= 0 && !names(directory).empty();
}

bool Records::has(const struct stat& file) {
    const int directory = open(false);
    struct stat status {};
    return directory >= 0 &&
           ::fstatat(directory, path_of(file).filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// There are three outcomes: nothing when no record has the name, a record that parse marked whole,
// and a record not so marked when something has the name but cannot be used. System errors are
// thrown.
std::optional<Record> Records::find(const struct stat& file) {
    const int directory = open(false);
    if (directory < 0) return std::nullopt;
    Record record{path_of(file)};
    const auto name = record.path.filename();
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) return std::nullopt;
    if (!fd) throw_os_error(errno, fmt::format("failed to open {}", record.path.string()));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", record.path.string()));
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return record;
    std::string content;
    try {
        read_regular_file(fd.get(), record.path, kRecordLimit, content);
    } catch (const Error& e) {
        // A file beyond the limit cannot be a record written by keep, so it is treated like a
        // damaged one; other errors go on to the caller.
        if (e.find<FileTooLarge>() == nullptr) throw;
        return record;
    }
    parse(content, file, record);
    return record;
}

// Finds records made for this path while another file was there, as after an editor saved by
// replacing the file. Only st_dev and st_ino of the results are filled in, which is all that
// path_of needs.
std::vector<struct stat> Records::replaced_at(const std::filesystem::path& path, const struct stat& file) {
    std::vector<struct stat> replaced;
    const int directory = open(false);
    if (directory < 0) return replaced;
    // The headers are read on the first call and kept in named_ for the later ones.
    if (!named_) {
        named_.emplace();
        for (const auto& name : names(directory)) {
            const auto content = head_of(directory, name, kHeaderLimit);
            const auto head = content ? parse_head(*content) : std::nullopt;
            // A header that disagrees with the record's name is left out, and so is one without a
            // path, which has nothing to compare.
            if (head && head->file && fmt::format("{}-{}", head->device, head->inode) == name)
                named_->push_back(Named{name, head->device, head->inode, *head->file});
        }
    }
    for (const auto& named : *named_) {
        if (named.file != path || (named.device == file.st_dev && named.inode == file.st_ino)) continue;
        struct stat other {};
        other.st_dev = named.device;
        other.st_ino = named.inode;
        replaced.push_back(other);
    }
    return replaced;
}

void Records::keep(const struct stat& file, const std::filesystem::path& path, std::string_view old_text,
                   std::string_view new_text) {
    const int directory = open(true);
    const auto record = path_of(file);
    const auto name = record.filename();
    struct stat existing {};
    // renameat would silently replace an existing record, and with it the only copy of an old
    // text, so its presence is an error here.
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        throw_os_error(EEXIST, fmt::format("failed to create {}", record.string()));
    // Written under a name of its own, locked so that no other run takes it
    // for what a run ended before it was whole, and renamed into place once
    // it is on disk.
    std::string unfinished;
    UniqueFd fd;
    for (;;) {
        unfinished = unfinished_name();
        fd.reset(::openat(directory, unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
        if (!fd) throw_os_error(errno, fmt::format("failed to create a record in {}", directory_.string()));
        // A sweep by another run may have taken it between its creation
        // and the lock: then it is locked or gone, and another name is tried.
        const bool held = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        // A link count of 0 means a sweep removed the file before the lock was taken; its content
        // could no longer be given a name.
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", record.string()));
        if (!held && status.st_nlink > 0) break;
    }
    try {
        if (::fchmod(fd.get(), 0600) != 0) throw_os_error(errno, fmt::format("failed to set the mode of {}", record.string()));
        const std::string head = header(file, path, old_text, new_text);
        // The parts are written one after another: a header of 300 bytes and an old text of 100
        // put the new text at offset 400.
        off_t offset = 0;
        for (const auto part : {std::string_view(head), old_text, new_text}) {
            std::size_t written = 0;
            write_at(fd.get(), part, offset, record.string(), written);
            offset += static_cast<off_t>(written);
        }
        // Flushed before the rename, so that the final name never stands for a record whose bytes
        // did not reach the disk.
        if (::fsync(fd.get()) != 0) throw_os_error(errno, fmt::format("failed to flush {}", record.string()));
        if (::renameat(directory, unfinished.c_str(), directory, name.c_str()) != 0)
            throw_os_error(errno, fmt::format("failed to create {}", record.string()));
    } catch (const Error&) {
        ::unlinkat(directory, unfinished.c_str(), 0);
        throw;
    }
    // Flushes the rename itself; once keep returns, the record can be found even after a crash.
    flush_directory(directory, directory_);
}

void Records::remove(const struct stat& file) {
    const int directory = open(false);
    const auto path = path_of(file);
    if (directory < 0) return;
    // A record that is already gone is no error, so remove may be called without asking has first.
    if (::unlinkat(directory, path.filename().c_str(), 0) != 0) {
        if (errno == ENOENT) return;
        throw_os_error(errno, fmt::format("failed to remove {}", path.string()));
    }
    flush_directory(directory, directory_);
}

Records::Retired Records::retire(const struct stat& file) {
    const int directory = open(false);
    const auto path = path_of(file);
    if (directory < 0) throw_os_error(ENOENT, fmt::format("failed to move {} aside", path.string()));
    // A name no record moved aside before has: linked there, never over one.
    std::string retired = path.filename().native() + std::string(kRetired);
    // linkat fails with EEXIST where a rename would overwrite. The names tried are
    // "2049-17.retired", then "2049-17.2.retired", "2049-17.3.retired" and so on.
    for (unsigned n = 2;; ++n) {
        if (::linkat(directory, path.filename().c_str(), directory, retired.c_str(), 0) == 0) break;
        if (errno != EEXIST) throw_os_error(errno, fmt::format("failed to move {} aside", path.string()));
        retired = fmt::format("{}.{}{}", path.filename().native(), n, kRetired);
    }
    if (::unlinkat(directory, path.filename().c_str(), 0) != 0)
        throw_os_error(errno, fmt::format("failed to move {} aside", path.string()));
    // Remembered so that the clearing below spares what this object has moved aside itself.
    retired_.push_back(retired);
    if (named_) std::erase_if(*named_, [&](const Named& named) { return named.name == path.filename().native(); });
    // Those of earlier runs, newest first.
    std::vector<std::pair<timespec, std::string>> earlier;
    for (const auto& name : entries(directory, directory_)) {
        struct stat status {};
        if (name.ends_with(kRetired) && std::find(retired_.begin(), retired_.end(), name) == retired_.end() &&
            ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            earlier.emplace_back(platform::modified_time(status), name);
    }
    std::sort(earlier.begin(), earlier.end(), [](const auto& a, const auto& b) {
        return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
    });
    Retired result{directory_ / retired, {}};
    // Those moved aside now count towards the number kept: if kRetiredKept were 5 and 2 were new,
    // the 3 newest earlier ones would stay. The min keeps the subtraction from wrapping when there
    // are more new ones than that.
    const std::size_t kept = kRetiredKept - std::min(kRetiredKept, retired_.size());
    // The list is sorted newest first, so the oldest go. One that cannot be deleted is passed over
    // and not reported as removed.
    for (std::size_t i = kept; i < earlier.size(); ++i)
        if (::unlinkat(directory, earlier[i].second.c_str(), 0) == 0)
            result.removed.push_back(directory_ / earlier[i].second);
    // One flush covers the new link, the removed name and the deletions.
    flush_directory(directory, directory_);
    return result;
}

}  // namespace vz::command::fix_hashes
