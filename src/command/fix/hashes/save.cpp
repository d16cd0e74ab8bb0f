#include "command/fix/hashes/save.hpp"

#include "command/fix/hashes/file_write.hpp"
#include "command/fix/hashes/mark.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "locks/lock_directory.hpp"
#include "platform/file_calls.hpp"
#include "platform/os/file_times.hpp"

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
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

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
bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           same_time(platform::modified_time(a), platform::modified_time(b)) &&
           same_time(platform::changed_time(a), platform::changed_time(b));
}

// Cuts the file, which holds `size` bytes of its new text from the start, to
// that length and flushes it.
void finish(int fd, std::size_t size, const std::string& name) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw_os_error(errno, fmt::format("failed to truncate {}", name));
    if (::fsync(fd) != 0) throw_os_error(errno, fmt::format("failed to flush {}", name));
}

// Puts `old_text` back into the file open as `fd`, which holds the first
// `written` bytes of its new text followed by the rest of the old one: cut
// to the old length first, then written from the end towards the start a
// page at a time, so that it holds what a rewrite can leave at any moment.
void put_back(int fd, std::string_view old_text, std::size_t written, const std::string& name) {
    if (written > old_text.size() && ::ftruncate(fd, static_cast<off_t>(old_text.size())) != 0)
        throw_os_error(errno, fmt::format("failed to truncate {}", name));
    for (std::size_t end = std::min(written, old_text.size()); end > 0;) {
        const std::size_t start = (end - 1) / kPage * kPage;
        std::size_t count = 0;
        write_at(fd, old_text.substr(start, end - start), static_cast<off_t>(start), name, count);
        end = start;
    }
    if (::fsync(fd) != 0) throw_os_error(errno, fmt::format("failed to flush {}", name));
}

// The file at `relative`, open for writing, when it is still the one with
// `status`.
UniqueFd open_unchanged(const Tree& tree, const std::filesystem::path& relative, const struct stat& status) {
    auto opened = tree.open(relative, O_WRONLY | O_NONBLOCK);
    if (std::holds_alternative<Unreachable>(opened)) return UniqueFd();
    auto fd = std::move(std::get<UniqueFd>(opened));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", (tree.root() / relative).string()));
    return same_file(now, status) ? std::move(fd) : UniqueFd();
}

// Whether `relative` still leads to the file open as `fd`: an editor that
// saves by rename puts another file in its place.
bool still_named(const Tree& tree, const std::filesystem::path& relative, int fd) {
    auto opened = tree.open(relative, O_RDONLY | O_NONBLOCK);
    if (std::holds_alternative<Unreachable>(opened)) return false;
    struct stat named {};
    struct stat held {};
    const auto name = (tree.root() / relative).string();
    if (::fstat(std::get<UniqueFd>(opened).get(), &named) != 0 || ::fstat(fd, &held) != 0)
        throw_os_error(errno, fmt::format("failed to inspect {}", name));
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Whether the file open as `fd`, which had `status` after the room for its
// new text was made, is still the one read as `source`, with the same text,
// at `relative`: checked last thing before it is written, as an editor may
// have saved it at any moment since it was read.
bool still_as_read(const Tree& tree, const std::filesystem::path& relative, int fd, const struct stat& status,
                   const SourceFile& source) {
    struct stat now {};
    const auto name = (tree.root() / relative).string();
    if (::fstat(fd, &now) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", name));
    return same_file(now, status) && holds(source.fd.get(), source.text, name) && still_named(tree, relative, fd);
}

// Completes the rewrite that `record` describes in the file read as
// `source`, when it is still that file: written over from the start like
// the rewrite it completes, so that a run ended meanwhile leaves what the
// same record describes. On completion `source` holds the new text and
// status.
bool complete(const Tree& tree, const std::filesystem::path& relative, SourceFile& source, const Record& record) {
    const auto name = (tree.root() / relative).string();
    const auto fd = open_unchanged(tree, relative, source.status);
    if (!fd) return false;
    try {
        std::size_t written = 0;
        write_at(fd.get(), rewrite_image(record.old_text, record.new_text), 0, name, written);
        finish(fd.get(), record.new_text.size(), name);
    } catch (const Error& e) {
        throw e.context(fmt::format("failed to complete the rewrite of {} that a run did not finish; what it needs "
                                    "is kept in {}",
                                    name, record.path.string()));
    }
    source.text = record.new_text;
    if (::fstat(source.fd.get(), &source.status) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", name));
    return true;
}

// Takes the mark off the file `source` holds open, and its status anew, as
// taking it off moves the file's change time.
void take_mark_off(SourceFile& source, const std::filesystem::path& full) {
    remove_mark(source.fd.get(), full);
    if (::fstat(source.fd.get(), &source.status) != 0)
        throw_os_error(errno, fmt::format("failed to inspect {}", full.string()));
}

// Completes a rewrite that stopped before its cut, in the file read as
// `source`, when it is still that file: the new text, `size` bytes, is kept
// and the blanks after it go. On completion `source` holds the new text and
// status.
bool cut_blanks(const Tree& tree, const std::filesystem::path& relative, SourceFile& source, std::size_t size) {
    const auto name = (tree.root() / relative).string();
    const auto fd = open_unchanged(tree, relative, source.status);
    if (!fd) return false;
    finish(fd.get(), size, name);
    source.text.resize(size);
    if (::fstat(source.fd.get(), &source.status) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", name));
    return true;
}

// Makes good the rewrite that the running user's `record` describes, in
// the file read as `source` (recover); `marked` when the file carries the
// mark that names the record, which goes with it, else `mark` is what it
// carries.
Recovery settle(const Tree& tree, const std::filesystem::path& relative, SourceFile& source, const Record& record,
                Records& records, bool marked, FileMark::State mark = FileMark::State::present) {
    const auto full = tree.root() / relative;
    // The mark goes with the record it names, after what it guards is done.
    const auto unmark = [&] {
        if (marked) take_mark_off(source, full);
    };
    const auto settled = [&] {
        unmark();
        records.remove(source.status);
    };
    if (record.whole && (source.text == record.old_text || source.text == record.new_text)) {
        settled();
        return {};
    }
    if (record.whole && left_by_rewrite(source.text, record.old_text, record.new_text)) {
        if (complete(tree, relative, source, record)) {
            settled();
            return {Recovery::Outcome::completed, {}};
        }
        return {Recovery::Outcome::left, record.path};
    }
    // Kept for a file at another path that no longer leads to this one: a
    // file that had this inode number before it.
    struct stat there {};
    const bool other = record.whole && record.file && *record.file != full &&
                       (::lstat(record.file->c_str(), &there) != 0 || there.st_dev != source.status.st_dev ||
                        there.st_ino != source.status.st_ino);
    // Without a mark, its run never began to write this file, or had
    // finished: nothing of the file is missing.
    if (!other && !marked && mark == FileMark::State::none) {
        records.remove(source.status);
        return {};
    }
    auto retired = records.retire(source.status);
    unmark();
    return {other ? Recovery::Outcome::retired : Recovery::Outcome::outdated, std::move(retired.record),
            std::move(retired.removed)};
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
    if (!platform::may_write(fd)) return false;
    if (!user_) return true;
    if (status.st_uid == user_->uid) return (status.st_mode & S_IWUSR) != 0;
    if (std::find(user_->groups.begin(), user_->groups.end(), status.st_gid) != user_->groups.end())
        return (status.st_mode & S_IWGRP) != 0;
    return (status.st_mode & S_IWOTH) != 0;
}

std::string Writer::not_writable() const {
    if (!user_) return "it is not writable";
    return fmt::format("it is not writable by the user who ran sudo (uid {})", user_->uid);
}

bool Turns::take(SourceFile& source, const std::filesystem::path& path) {
    const auto start = std::chrono::steady_clock::now();
    try {
        locks::lock_within(source.fd, path, std::chrono::duration_cast<std::chrono::milliseconds>(left_));
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        if (cause == nullptr || cause->code() != std::errc::timed_out) throw;
        left_ = {};
        return false;
    }
    left_ -= std::min(left_, std::chrono::steady_clock::now() - start);
    if (::fstat(source.fd.get(), &source.status) != 0) throw_os_error(errno, "failed to inspect the file");
    return true;
}

bool pending(const SourceFile& source, const std::filesystem::path& path, Records& records) {
    return records.has(source.status) || read_mark(source.fd.get(), path).state == FileMark::State::present;
}

Recovery recover(const Tree& tree, const std::filesystem::path& relative, SourceFile& source, Records& records) {
    const auto full = tree.root() / relative;
    auto mark = read_mark(source.fd.get(), full);
    const auto record = records.find(source.status);
    const bool ours = mark.mark && mark.mark->record == records.path_of(source.status);
    if (ours && record && record->whole) return settle(tree, relative, source, *record, records, true);
    // A mark without the whole record it names: the file tells by itself
    // whether it is whole, whoever put the mark and whatever became of the
    // record.
    bool completed = false;
    if (mark.state == FileMark::State::present) {
        switch (mark.judge(source.text)) {
            case Marked::torn:
                return {Recovery::Outcome::elsewhere, mark.mark ? mark.mark->record : std::filesystem::path()};
            case Marked::padded:
                if (!cut_blanks(tree, relative, source, mark.mark->new_size))
                    return {Recovery::Outcome::left, mark.mark->record};
                completed = true;
                break;
            case Marked::whole:
            case Marked::unmarked:
                break;
        }
        take_mark_off(source, full);
        mark = FileMark{};
    }
    if (!record) return {completed ? Recovery::Outcome::completed : Recovery::Outcome::nothing, {}};
    // A record of this user's that no mark names: its run never began to
    // write the file, had finished, or wrote where no mark could be put.
    auto settled = settle(tree, relative, source, *record, records, false, mark.state);
    if (completed && settled.outcome == Recovery::Outcome::nothing) settled.outcome = Recovery::Outcome::completed;
    return settled;
}

Saved save_file(const Tree& tree, const std::filesystem::path& relative, const SourceFile& source,
                std::string_view text, Records& records) {
    const auto full = tree.root() / relative;
    const auto name = full.string();
    const auto fd = open_unchanged(tree, relative, source.status);
    if (!fd) return Saved::changed_on_disk;
    // Room for a longer text first, so that a full disk stops the write
    // before any byte of the file changed.
    if (text.size() > source.text.size()) {
        const int error = platform::reserve(fd.get(), static_cast<off_t>(text.size()));
        if (error != 0 && error != EOPNOTSUPP) throw_os_error(error, fmt::format("failed to make room in {}", name));
    }
    struct stat reserved {};
    if (::fstat(fd.get(), &reserved) != 0) throw_os_error(errno, fmt::format("failed to inspect {}", name));
    records.keep(source.status, full, source.text, text);
    if (!still_as_read(tree, relative, fd.get(), reserved, source)) {
        records.remove(source.status);
        return Saved::changed_on_disk;
    }
    bool marked = false;
    try {
        marked = put_mark(fd.get(), Mark::of(records.path_of(source.status), source.text, text), full);
    } catch (const Error&) {
        records.remove(source.status);
        throw;
    }
    // Where the file system refused the mark, there is none to take off
    // (nor could one be).
    const auto done = [&] {
        if (marked) remove_mark(fd.get(), full);
        records.remove(source.status);
    };
    std::size_t written = 0;
    try {
        write_at(fd.get(), rewrite_image(source.text, text), 0, name, written);
    } catch (const Error&) {
        try {
            put_back(fd.get(), source.text, written, name);
            done();
        } catch (const Error& again) {
            throw again.context(fmt::format("{} may hold part of its new text, and its old text could not be put "
                                            "back: the next run completes the rewrite with what is kept in {}",
                                            name, records.path_of(source.status).string()));
        }
        throw;
    }
    try {
        finish(fd.get(), text.size(), name);
    } catch (const Error& e) {
        throw e.context(fmt::format("{} may hold its new text followed by blanks: the next run completes the "
                                    "rewrite with what is kept in {}",
                                    name, records.path_of(source.status).string()));
    }
    // What was written reached the file the path leads to, and nothing else
    // was written into it meanwhile.
    if (!still_named(tree, relative, fd.get())) {
        done();
        return Saved::changed_on_disk;
    }
    if (!holds(source.fd.get(), text, name)) return Saved::changed_while_written;
    done();
    return Saved::written;
}

}  // namespace vz::command::fix_hashes
