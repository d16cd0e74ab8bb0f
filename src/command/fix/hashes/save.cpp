#include "command/fix/hashes/save.hpp"

#include "command/fix/hashes/file_write.hpp"
#include "error/error.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vz::command::fix_hashes {
namespace {

constexpr std::chrono::milliseconds kTurnRetry{20};
constexpr std::size_t kPage = 4096;

std::optional<unsigned> id_from_environment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    unsigned id = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return id;
}

// The groups of the user `uid`: the primary group (`gid`, else the one of
// the user's entry) and the groups that list the user by name.
std::vector<gid_t> groups_of(uid_t uid, std::optional<gid_t> gid) {
    std::array<char, 16384> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return gid ? std::vector<gid_t>{*gid} : std::vector<gid_t>();
    const gid_t primary = gid.value_or(found->pw_gid);
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
    }
}

// The same file with the same content and attributes: a change of its
// access list or of another extended attribute moves the change time.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Cuts the file, which holds `size` bytes of its new text from the start, to
// that length and flushes it.
void finish(int fd, std::size_t size, const std::string& name) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail(errno, fmt::format("failed to truncate {}", name));
    if (::fsync(fd) != 0) fail(errno, fmt::format("failed to flush {}", name));
}

// Puts `old_text` back into the file open as `fd`, which holds the first
// `written` bytes of its new text followed by the rest of the old one: cut
// to the old length first, then written from the end towards the start a
// page at a time, so that it holds what a rewrite can leave at any moment.
void put_back(int fd, std::string_view old_text, std::size_t written, const std::string& name) {
    if (written > old_text.size() && ::ftruncate(fd, static_cast<off_t>(old_text.size())) != 0)
        fail(errno, fmt::format("failed to truncate {}", name));
    for (std::size_t end = std::min(written, old_text.size()); end > 0;) {
        const std::size_t start = (end - 1) / kPage * kPage;
        std::size_t count = 0;
        write_at(fd, old_text.substr(start, end - start), static_cast<off_t>(start), name, count);
        end = start;
    }
    if (::fsync(fd) != 0) fail(errno, fmt::format("failed to flush {}", name));
}

// The file at `relative`, open for writing, when it is still the one with
// `status`.
UniqueFd open_unchanged(const Tree& tree, const std::filesystem::path& relative, const struct stat& status) {
    auto opened = tree.open(relative, O_WRONLY | O_NONBLOCK);
    if (std::holds_alternative<Unreachable>(opened)) return UniqueFd();
    auto fd = std::move(std::get<UniqueFd>(opened));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) fail(errno, fmt::format("failed to inspect {}", (tree.root() / relative).string()));
    return same_file(now, status) ? std::move(fd) : UniqueFd();
}

}  // namespace

Writer::Writer(uid_t uid, std::vector<gid_t> groups) : user_(User{uid, std::move(groups)}) {}

Writer Writer::of_this_process() {
    if (::geteuid() != 0) return Writer();
    const auto uid = id_from_environment("SUDO_UID");
    if (!uid || *uid == 0) return Writer();
    return Writer(*uid, groups_of(*uid, id_from_environment("SUDO_GID")));
}

bool Writer::may_write(int fd, const struct stat& status) const {
    // The system's judgement covers read-only file systems and access lists.
    if (::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) return false;
    if (!user_) return true;
    if (status.st_uid == user_->uid) return (status.st_mode & S_IWUSR) != 0;
    if (std::find(user_->groups.begin(), user_->groups.end(), status.st_gid) != user_->groups.end())
        return (status.st_mode & S_IWGRP) != 0;
    return (status.st_mode & S_IWOTH) != 0;
}

bool Turns::take(SourceFile& source) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + left_;
    for (;;) {
        if (::flock(source.fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail(errno, "failed to lock the file");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            left_ = {};
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kTurnRetry, deadline - now));
    }
    left_ -= std::min(left_, std::chrono::steady_clock::now() - start);
    if (::fstat(source.fd.get(), &source.status) != 0) fail(errno, "failed to inspect the file");
    return true;
}

Recovery recover(const Tree& tree, const std::filesystem::path& relative, SourceFile& source, Records& records) {
    const auto record = records.find(source.status);
    if (!record) return {};
    const Recovery left{Recovery::Outcome::left, record->path};
    if (!record->whole) return left;
    if (source.text == record->old_text || source.text == record->new_text) {
        records.remove(source.status);
        return {};
    }
    if (!left_by_rewrite(source.text, record->old_text, record->new_text)) return left;
    const auto name = (tree.root() / relative).string();
    const auto fd = open_unchanged(tree, relative, source.status);
    if (!fd) return left;
    // Written over from the start like the rewrite it completes, so that a
    // run ended meanwhile leaves what the same record describes.
    try {
        std::size_t written = 0;
        write_at(fd.get(), record->new_text, 0, name, written);
        finish(fd.get(), written, name);
    } catch (const Error& e) {
        throw e.context(fmt::format("failed to complete the rewrite of {} that a run did not finish; what it needs "
                                    "is kept in {}",
                                    name, record->path.string()));
    }
    records.remove(source.status);
    source.text = record->new_text;
    if (::fstat(source.fd.get(), &source.status) != 0) fail(errno, fmt::format("failed to inspect {}", name));
    return {Recovery::Outcome::completed, {}};
}

Saved save_file(const Tree& tree, const std::filesystem::path& relative, const SourceFile& source,
                std::string_view text, Records& records) {
    const auto name = (tree.root() / relative).string();
    const auto fd = open_unchanged(tree, relative, source.status);
    if (!fd) return Saved::changed_on_disk;
    // Room for a longer text first, so that a full disk stops the write
    // before any byte of the file changed.
    if (text.size() > source.text.size() &&
        ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP)
        fail(errno, fmt::format("failed to make room in {}", name));
    records.keep(source.status, source.text, text);
    std::size_t written = 0;
    try {
        write_at(fd.get(), text, 0, name, written);
    } catch (const Error&) {
        try {
            put_back(fd.get(), source.text, written, name);
            records.remove(source.status);
        } catch (const Error& again) {
            throw again.context(fmt::format("{} may hold part of its new text, and its old text could not be put "
                                            "back: the next run completes the rewrite with what is kept in {}",
                                            name, records.path_of(source.status).string()));
        }
        throw;
    }
    try {
        finish(fd.get(), written, name);
    } catch (const Error& e) {
        throw e.context(fmt::format("{} may hold its new text followed by a part of its old one: the next run "
                                    "completes the rewrite with what is kept in {}",
                                    name, records.path_of(source.status).string()));
    }
    records.remove(source.status);
    return Saved::written;
}

}  // namespace vz::command::fix_hashes
