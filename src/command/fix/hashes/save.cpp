#include "command/fix/hashes/save.hpp"

#include "command/fix/hashes/attributes.hpp"
#include "error/error.hpp"
#include "util/encoding.hpp"
#include "util/uuid.hpp"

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

enum class Renamed { done, changed_on_disk, not_possible };

// A new file in a directory, removed again unless it was renamed into place.
class Temporary {
public:
    Temporary(int directory, std::string name, UniqueFd fd)
        : directory_(directory), name_(std::move(name)), fd_(std::move(fd)) {}
    ~Temporary() {
        if (!renamed_) ::unlinkat(directory_, name_.c_str(), 0);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    void renamed() { renamed_ = true; }

private:
    int directory_;
    std::string name_;
    UniqueFd fd_;
    bool renamed_ = false;
};

std::optional<Temporary> create_temporary(int directory, const std::string& name) {
    for (;;) {
        std::array<std::uint8_t, 6> random{};
        fill_random(random);
        std::string temporary = "." + name + ".tmp." + hex_encode(random);
        UniqueFd fd(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return std::optional<Temporary>(std::in_place, directory, std::move(temporary), std::move(fd));
        if (errno == EEXIST || errno == EINTR) continue;
        if (out_of_reach(errno)) return std::nullopt;
        fail(errno, fmt::format("failed to create a temporary file for {}", name));
    }
}

// Flushes the directory's entries when it can be opened for that.
void sync_directory(int directory, const std::string& name) {
    UniqueFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) != 0) fail(errno, fmt::format("failed to flush the directory of {}", name));
}

Renamed replace_by_rename(int directory, const std::string& name, const SourceFile& source, std::string_view text) {
    const struct stat& before = source.status;
    auto temporary = create_temporary(directory, name);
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
    if (::renameat(directory, temporary->name().c_str(), directory, name.c_str()) != 0) {
        if (out_of_reach(errno)) return Renamed::not_possible;
        fail(errno, fmt::format("failed to rename {} to {}", temporary->name(), name));
    }
    temporary->renamed();
    sync_directory(directory, name);
    return Renamed::done;
}

// Puts `original` back after a failed write in place.
void restore(int fd, std::string_view original, const std::string& name) {
    try {
        write_all(fd, original, name);
        if (::ftruncate(fd, static_cast<off_t>(original.size())) != 0)
            fail(errno, fmt::format("failed to truncate {}", name));
    } catch (const Error& e) {
        throw e.context(fmt::format("{} may be damaged: its previous content could not be put back", name));
    }
}

Saved write_in_place(int directory, const std::string& name, const SourceFile& source, std::string_view text) {
    UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) fail(errno, fmt::format("failed to open {}", name));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) fail(errno, fmt::format("failed to inspect {}", name));
    if (!same_file(now, source.status)) return Saved::changed_on_disk;
    // Room for a longer content first, so that a full disk stops the write
    // before any byte of the file changed.
    if (text.size() > source.text.size() &&
        ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP)
        fail(errno, fmt::format("failed to make room in {}", name));
    try {
        write_all(fd.get(), text, name);
        if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
            fail(errno, fmt::format("failed to truncate {}", name));
    } catch (const Error&) {
        restore(fd.get(), source.text, name);
        throw;
    }
    if (::fsync(fd.get()) != 0) fail(errno, fmt::format("failed to flush {}", name));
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

}  // namespace vz::command::fix_hashes
