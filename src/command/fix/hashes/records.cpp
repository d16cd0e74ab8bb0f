#include "command/fix/hashes/records.hpp"

#include "command/fix/hashes/file_write.hpp"
#include "command/fix/hashes/scan.hpp"
#include "error/error.hpp"
#include "util/digest.hpp"
#include "util/directories.hpp"
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

constexpr mode_t kPrivate = 0700;
constexpr std::string_view kFirstLine = "veltrane-zivi fix hashes record 1";
// A header, and the old and the new text of a file of at most kSourceLimit
// bytes, which a rewrite leaves at most that long as well.
constexpr std::size_t kHeaderLimit = 4096;
constexpr std::size_t kRecordLimit = 2 * kSourceLimit + kHeaderLimit;

std::string header(const struct stat& file, std::string_view old_text, std::string_view new_text) {
    return fmt::format("{}\ndevice {}\ninode {}\nold {} {}\nnew {} {}\n\n", kFirstLine, file.st_dev, file.st_ino,
                       old_text.size(), sha256_hex(old_text), new_text.size(), sha256_hex(new_text));
}

// The two texts of a record of `file`, when `content` is one, whole.
bool parse(std::string_view content, const struct stat& file, Record& record) {
    const auto end = content.find("\n\n");
    if (end == std::string_view::npos || end >= kHeaderLimit) return false;
    const std::string head(content.substr(0, end + 2));
    std::size_t old_size = 0;
    std::size_t new_size = 0;
    std::array<char, 65> old_digest{};
    std::array<char, 65> new_digest{};
    const std::string pattern = fmt::format("{}\ndevice {}\ninode {}\nold %zu %64s\nnew %zu %64s", kFirstLine,
                                            file.st_dev, file.st_ino);
    if (std::sscanf(head.c_str(), pattern.c_str(), &old_size, old_digest.data(), &new_size, new_digest.data()) != 4)
        return false;
    const auto texts = content.substr(end + 2);
    if (old_size > texts.size() || texts.size() - old_size != new_size) return false;
    const auto old_text = texts.substr(0, old_size);
    const auto new_text = texts.substr(old_size);
    // The header as it is written, whatever the scan let through.
    if (header(file, old_text, new_text) != head) return false;
    record.old_text = old_text;
    record.new_text = new_text;
    record.whole = true;
    return true;
}

std::filesystem::path home_of(uid_t uid) {
    std::array<char, 16384> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        throw Error(fmt::format("the user {} has no home directory", uid));
    return found->pw_dir;
}

void flush_directory(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) fail(errno, fmt::format("failed to flush {}", path.string()));
}

}  // namespace

bool left_by_rewrite(std::string_view text, std::string_view old_text, std::string_view new_text) {
    if (text == old_text || text == new_text) return true;
    // How far the text is the new one.
    const auto written = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.end(), new_text.begin(), new_text.end()).first - text.begin());
    if (text.size() != old_text.size()) return text.size() > old_text.size() && written == text.size();
    // From where on the text is the old one.
    const auto kept = static_cast<std::size_t>(
        text.rend() - std::mismatch(text.rbegin(), text.rend(), old_text.rbegin(), old_text.rend()).first);
    return kept <= written;
}

std::filesystem::path Records::state_of_this_user() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') return state;
    const bool sudo = ::geteuid() == 0 && std::getenv("SUDO_UID") != nullptr;
    const char* home = sudo ? nullptr : std::getenv("HOME");
    return (home != nullptr && home[0] == '/' ? std::filesystem::path(home) : home_of(::geteuid())) / ".local" /
           "state";
}

Records::Records(std::filesystem::path state)
    : state_(std::move(state)), directory_(state_ / "veltrane-zivi" / "fix-hashes") {}

std::filesystem::path Records::path_of(const struct stat& file) const {
    return directory_ / fmt::format("{}-{}", file.st_dev, file.st_ino);
}

int Records::open(bool make) {
    if (fd_) return fd_.get();
    if (make) {
        try {
            create_directories(state_, kPrivate);
        } catch (const std::system_error& e) {
            fail(e.code().value(), fmt::format("failed to make {}", state_.string()));
        }
    }
    UniqueFd at(::open(state_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at && errno == ENOENT && !make) return -1;
    if (!at) fail(errno, fmt::format("failed to open {}", state_.string()));
    std::filesystem::path path = state_;
    for (const auto* part : {"veltrane-zivi", "fix-hashes"}) {
        path /= part;
        if (make && ::mkdirat(at.get(), part, kPrivate) != 0 && errno != EEXIST)
            fail(errno, fmt::format("failed to make {}", path.string()));
        UniqueFd next(::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && !make) return -1;
        if (!next) fail(errno, fmt::format("failed to open {}", path.string()));
        struct stat status {};
        if (::fstat(next.get(), &status) != 0) fail(errno, fmt::format("failed to inspect {}", path.string()));
        // Made by this user, with no way in for anyone else: what no one
        // else can write, no one else can move either.
        if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
            throw Error(fmt::format("{} is not a directory that only this user may use", path.string()));
        if ((status.st_mode & kPrivate) != kPrivate && ::fchmod(next.get(), kPrivate) != 0)
            fail(errno, fmt::format("failed to set the mode of {}", path.string()));
        at = std::move(next);
    }
    fd_ = std::move(at);
    return fd_.get();
}

std::optional<Record> Records::find(const struct stat& file) {
    const int directory = open(false);
    if (directory < 0) return std::nullopt;
    Record record{path_of(file)};
    const auto name = record.path.filename();
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) return std::nullopt;
    if (!fd) fail(errno, fmt::format("failed to open {}", record.path.string()));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail(errno, fmt::format("failed to inspect {}", record.path.string()));
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return record;
    std::string content;
    try {
        read_regular_file(fd.get(), record.path, kRecordLimit, content);
    } catch (const Error& e) {
        if (e.find<FileTooLarge>() == nullptr) throw;
        return record;
    }
    parse(content, file, record);
    return record;
}

void Records::keep(const struct stat& file, std::string_view old_text, std::string_view new_text) {
    const int directory = open(true);
    const auto path = path_of(file);
    // Unnamed until it is whole, so that no part of one is ever found.
    UniqueFd fd(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) fail(errno, fmt::format("failed to create a record in {}", directory_.string()));
    const std::string head = header(file, old_text, new_text);
    off_t offset = 0;
    for (const auto part : {std::string_view(head), old_text, new_text}) {
        std::size_t written = 0;
        write_at(fd.get(), part, offset, path.string(), written);
        offset += static_cast<off_t>(written);
    }
    if (::fsync(fd.get()) != 0) fail(errno, fmt::format("failed to flush {}", path.string()));
    const auto unnamed = fmt::format("/proc/self/fd/{}", fd.get());
    if (::linkat(AT_FDCWD, unnamed.c_str(), directory, path.filename().c_str(), AT_SYMLINK_FOLLOW) != 0)
        fail(errno, fmt::format("failed to create {}", path.string()));
    flush_directory(directory, directory_);
}

void Records::remove(const struct stat& file) {
    const int directory = open(false);
    const auto path = path_of(file);
    if (directory < 0 || ::unlinkat(directory, path.filename().c_str(), 0) != 0)
        fail(directory < 0 ? ENOENT : errno, fmt::format("failed to remove {}", path.string()));
    flush_directory(directory, directory_);
}

}  // namespace vz::command::fix_hashes
