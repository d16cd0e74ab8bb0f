#include "command/fix/hashes/save.hpp"

#include "command/fix/hashes/attributes.hpp"
#include "error/error.hpp"
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

[[noreturn]] void fail(int error, std::string message) {
    throw Error(std::error_code(error, std::generic_category()).message()).context(std::move(message));
}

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

bool unchanged(int directory, const std::string& name, const struct stat& before) {
    struct stat now {};
    return ::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, before);
}

void write_all(int fd, std::string_view text, const std::string& name) {
    off_t offset = 0;
    while (!text.empty()) {
        const auto written = ::pwrite(fd, text.data(), text.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(errno, fmt::format("failed to write {}", name));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
}

// Errors that say the directory or the file's owner is out of the user's
// reach, where writing the file in place may still work.
bool out_of_reach(int error) { return error == EACCES || error == EPERM; }

// The name of one of our files beside the file `name` with the inode
// `inode`: both are in it (the name cut to fit), so the next run finds it
// from the file as it is, and it is never taken for another file's.
std::string beside(const std::string& name, ino_t inode, std::string_view kind) {
    const std::string tail = fmt::format(".{}.{}", inode, kind);
    return "." + name.substr(0, NAME_MAX - 1 - tail.size()) + tail;
}

// A file being written, which never took the file's place: the new content
// before it is renamed over the file, or the copy of the old one before it
// is complete.
std::string unfinished_name(const std::string& name, ino_t inode) { return beside(name, inode, "fixing"); }

// The complete copy of the old content while the file is written in place.
std::string kept_copy_name(const std::string& name, ino_t inode) { return beside(name, inode, "unfixed"); }

enum class Renamed { done, changed_on_disk, not_possible };

// A file of ours in a directory, removed again unless it was kept.
class Temporary {
public:
    Temporary(int directory, std::string name, UniqueFd fd)
        : directory_(directory), name_(std::move(name)), fd_(std::move(fd)) {}
    ~Temporary() {
        if (!kept_) ::unlinkat(directory_, name_.c_str(), 0);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // It was renamed to `name`.
    void renamed_to(std::string name) { name_ = std::move(name); }
    // It stays where it is now.
    void keep() { kept_ = true; }
    // Removes it now. Throws vz::Error.
    void remove() {
        kept_ = true;
        if (::unlinkat(directory_, name_.c_str(), 0) != 0) fail(errno, fmt::format("failed to remove {}", name_));
    }

private:
    int directory_;
    std::string name_;
    UniqueFd fd_;
    bool kept_ = false;
};

// Creates the unfinished file for `name`, replacing one that an interrupted
// run left; none when that fails, with errno telling why.
std::optional<Temporary> create_unfinished(int directory, const std::string& name, ino_t inode) {
    std::string unfinished = unfinished_name(name, inode);
    for (bool replaced = false;;) {
        UniqueFd fd(::openat(directory, unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return std::optional<Temporary>(std::in_place, directory, std::move(unfinished), std::move(fd));
        if (errno == EINTR) continue;
        if (errno != EEXIST || replaced || ::unlinkat(directory, unfinished.c_str(), 0) != 0) return std::nullopt;
        replaced = true;
    }
}

// Flushes the directory's entries when it can be opened for that.
void sync_directory(int directory, const std::string& name) {
    UniqueFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) != 0) fail(errno, fmt::format("failed to flush the directory of {}", name));
}

Renamed replace_by_rename(int directory, const std::string& name, const SourceFile& source, std::string_view text) {
    const struct stat& before = source.status;
    auto temporary = create_unfinished(directory, name, before.st_ino);
    if (!temporary) return Renamed::not_possible;
    // The content before the owner, the attributes and the mode: a write
    // clears the set-user-ID bits and file capabilities, a change of owner
    // clears them too.
    write_all(temporary->fd(), text, temporary->name());
    if (::fchown(temporary->fd(), before.st_uid, before.st_gid) != 0) {
        if (out_of_reach(errno)) return Renamed::not_possible;
        fail(errno, fmt::format("failed to set the owner of {}", temporary->name()));
    }
    // The access list and every other extended attribute; the file keeps
    // them written in place where the new file cannot be given them.
    try {
        if (give_attributes(temporary->fd(), attributes_of(source.fd.get())) == Copied::refused)
            return Renamed::not_possible;
    } catch (const Error& e) {
        throw e.context(fmt::format("failed to copy the extended attributes of {}", name));
    }
    // The mode last: with an access list, its group bits are the list's mask.
    if (::fchmod(temporary->fd(), before.st_mode & 07777) != 0)
        fail(errno, fmt::format("failed to set the mode of {}", temporary->name()));
    if (::fsync(temporary->fd()) != 0) fail(errno, fmt::format("failed to flush {}", temporary->name()));
    if (!unchanged(directory, name, before)) return Renamed::changed_on_disk;
    // Whatever keeps the rename from being done (a mount on the file, say),
    // the file is written in place instead.
    if (::renameat(directory, temporary->name().c_str(), directory, name.c_str()) != 0) return Renamed::not_possible;
    temporary->keep();
    sync_directory(directory, name);
    return Renamed::done;
}

// Makes `copy`, the unfinished file, a complete copy of the old content of
// the file `name` under the name the next run looks for, readable by those
// who may read the file.
void keep_copy(int directory, const std::string& name, const SourceFile& source, Temporary* copy) {
    const struct stat& before = source.status;
    write_all(copy->fd(), source.text, copy->name());
    if (::fchown(copy->fd(), before.st_uid, before.st_gid) != 0 && !out_of_reach(errno))
        fail(errno, fmt::format("failed to set the owner of {}", copy->name()));
    if (::fchmod(copy->fd(), before.st_mode & 0666) != 0)
        fail(errno, fmt::format("failed to set the mode of {}", copy->name()));
    if (::fsync(copy->fd()) != 0) fail(errno, fmt::format("failed to flush {}", copy->name()));
    std::string kept = kept_copy_name(name, before.st_ino);
    if (::renameat(directory, copy->name().c_str(), directory, kept.c_str()) != 0)
        fail(errno, fmt::format("failed to rename {} to {}", copy->name(), kept));
    copy->renamed_to(std::move(kept));
    sync_directory(directory, name);
}

// Puts `text` in place of the content of the file open as `fd`.
void overwrite(int fd, std::string_view text, const std::string& name) {
    write_all(fd, text, name);
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) fail(errno, fmt::format("failed to truncate {}", name));
}

// Writes the file in place, its old content kept beside it until the new one
// is complete, so that a run ended at any point leaves the old content in
// the file or beside it, where the next run puts it back (recover).
Saved write_in_place(int directory, const std::string& name, const SourceFile& source, std::string_view text) {
    UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) fail(errno, fmt::format("failed to open {}", name));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) fail(errno, fmt::format("failed to inspect {}", name));
    if (!same_file(now, source.status)) return Saved::changed_on_disk;
    auto copy = create_unfinished(directory, name, now.st_ino);
    if (!copy) {
        if (out_of_reach(errno) || errno == EROFS) return Saved::no_room_for_a_copy;
        fail(errno, fmt::format("failed to create a copy of {}", name));
    }
    keep_copy(directory, name, source, &*copy);
    // Room for a longer content first, so that a full disk stops the write
    // before any byte of the file changed.
    if (text.size() > source.text.size() &&
        ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP)
        fail(errno, fmt::format("failed to make room in {}", name));
    try {
        overwrite(fd.get(), text, name);
        if (::fsync(fd.get()) != 0) fail(errno, fmt::format("failed to flush {}", name));
    } catch (const Error&) {
        try {
            overwrite(fd.get(), source.text, name);
        } catch (const Error& e) {
            copy->keep();
            throw e.context(fmt::format("{} may be damaged: its previous content could not be put back; it is in {}",
                                        name, copy->name()));
        }
        throw;
    }
    copy->remove();
    sync_directory(directory, name);
    return Saved::written;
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

Saved save_file(const Tree& tree, const std::filesystem::path& relative, const SourceFile& source,
                std::string_view text) {
    const auto parent = relative.parent_path();
    auto opened = tree.open(parent.empty() ? std::filesystem::path(".") : parent, O_PATH | O_DIRECTORY);
    if (std::holds_alternative<Unreachable>(opened)) return Saved::changed_on_disk;
    const int directory = std::get<UniqueFd>(opened).get();
    const std::string name = relative.filename().string();
    if (!unchanged(directory, name, source.status)) return Saved::changed_on_disk;
    if (source.status.st_nlink == 1) {
        switch (replace_by_rename(directory, name, source, text)) {
            case Renamed::done:
                return Saved::written;
            case Renamed::changed_on_disk:
                return Saved::changed_on_disk;
            case Renamed::not_possible:
                break;
        }
    }
    return write_in_place(directory, name, source, text);
}

void recover(const Tree& tree, const std::filesystem::path& relative) {
    const auto parent = relative.parent_path();
    auto opened = tree.open(parent.empty() ? std::filesystem::path(".") : parent, O_PATH | O_DIRECTORY);
    if (std::holds_alternative<Unreachable>(opened)) return;
    const int directory = std::get<UniqueFd>(opened).get();
    const std::string name = relative.filename().string();
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
    struct stat other {};
    const auto unfinished = unfinished_name(name, status.st_ino);
    if (::fstatat(directory, unfinished.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::unlinkat(directory, unfinished.c_str(), 0) != 0 && errno != ENOENT)
        fail(errno, fmt::format("failed to remove {}", unfinished));
    const auto kept = kept_copy_name(name, status.st_ino);
    UniqueFd copy(::openat(directory, kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!copy && errno == ENOENT) return;
    try {
        if (!copy) fail(errno, fmt::format("failed to open {}", kept));
        std::string old;
        read_regular_file(copy.get(), kept, kSourceLimit, old);
        // Written in place like the save it undoes, with the copy kept until
        // the file is whole again.
        UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) fail(errno, fmt::format("failed to open {}", name));
        overwrite(fd.get(), old, name);
        if (::fsync(fd.get()) != 0) fail(errno, fmt::format("failed to flush {}", name));
        if (::unlinkat(directory, kept.c_str(), 0) != 0) fail(errno, fmt::format("failed to remove {}", kept));
        sync_directory(directory, name);
    } catch (const Error& e) {
        throw e.context(fmt::format("A run was interrupted while it rewrote {}, whose previous content is in {}",
                                    (tree.root() / relative).string(), kept));
    }
}

}  // namespace vz::command::fix_hashes
