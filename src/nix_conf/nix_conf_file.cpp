#include "nix_conf/nix_conf_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "locks/lock_directory.hpp"
#include "logging/task_context.hpp"
#include "nix_conf/contents.hpp"
#include "nix_conf/log_target.hpp"
#include "util/debug.hpp"
#include "util/directories.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vz::nix_conf {
namespace {

namespace fs = std::filesystem;

// Every user's Nix reads the file; only root writes it.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;
// Far beyond any settings file; a larger one is not ours and is backed up.
constexpr std::size_t kReadLimit = 1024 * 1024;
constexpr std::string_view kTemporaryPrefix = "nix.conf.new";
constexpr std::string_view kLockName = "nix-conf.lock";


enum class Takeover { None, DeleteStaticLink, BackUp };

std::string quoted(const fs::path& path) { return debug_quoted(path.native()); }

bool is_link(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The current text, or empty when it is not a regular file of UTF-8 text.
std::string current_text(const fs::path& path) {
    try {
        std::string text = read_regular_file(path, kReadLimit, Links::refuse);
        return is_valid_utf8(text) ? text : std::string();
    } catch (const Error&) {
        return {};
    }
}

// Temporary files of writers that stopped half way; with the lock held no
// other writer has one.
void remove_leftover_temporaries(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const bool ours = name == kTemporaryPrefix ||
                          (name.size() == kTemporaryPrefix.size() + 7 && name.starts_with(kTemporaryPrefix) &&
                           name[kTemporaryPrefix.size()] == '.');
        if (ours) ::unlink(entry.path().c_str());
    }
}

// A new file beside nix.conf, of a name no other writer uses, holding the
// whole text with its final mode and flushed to stable storage.
class NewFile {
public:
    NewFile(const fs::path& dir, const std::string& text) {
        std::string name = (dir / (std::string(kTemporaryPrefix) + ".XXXXXX")).string();
        UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) throw_os_error(errno, "failed to create a file like " + name);
        path_ = name;
        // The destructor does not run for a constructor that throws.
        try {
            fill(fd, path_, text);
        } catch (...) {
            ::unlink(path_.c_str());
            throw;
        }
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    void rename_to(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throw_os_error(errno, "failed to move a nix.conf.new into place");
        path_.clear();
    }

private:
    static void fill(const UniqueFd& fd, const fs::path& path, const std::string& text) {
        if (::fchmod(fd.get(), kFileMode) != 0) throw_os_error(errno, "failed to set the mode of " + path.string());
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_os_error(errno, "failed to write " + path.string());
            if (n == 0) throw_os_error(EIO, "failed to write " + path.string());
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) throw_os_error(errno, "failed to flush " + path.string());
    }

    fs::path path_;
};

// Keeps what is at `target` under the name `backup` while `target` stays in
// place: a second name for a file or a link; a directory can only be moved.
void back_up(const fs::path& target, const fs::path& backup) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        if (::rename(target.c_str(), backup.c_str()) != 0)
            throw_os_error(errno, "Failed to move the existing nix.conf out of the way");
        return;
    }
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0) != 0)
        throw_os_error(errno, "Failed to move the existing nix.conf out of the way");
}

}  // namespace

bool holds_nix_conf(const fs::path& dir, const std::string& text) {
    const fs::path target = dir / "nix.conf";
    return !is_link(target) && current_text(target) == text;
}

bool replace_nix_conf(const fs::path& dir, const std::string& text, const std::string& backup_stamp,
                      const fs::path& lock_dir) {
    const fs::path target = dir / "nix.conf";
    const fs::path backup = dir / ("nix.conf." + backup_stamp);

    // A current file needs nothing: no lock, no permission to write.
    if (holds_nix_conf(dir, text)) return false;

    with_context("failed to ensure nix conf directory existence", [&] { create_directories(dir, kDirectoryMode); });
    // Writers of nix.conf (the daemon, its broker, an `init` run by hand)
    // take turns for the whole replacement.
    const UniqueFd lock = with_context("failed to lock the nix conf writers", [&] {
        return locks::take_lock(lock_dir, kLockName);
    });
    remove_leftover_temporaries(dir);

    // What is done to the machine's files is the daemon's own line, whoever
    // asked for the change (the write itself is theirs).
    const log::PeerScope daemons_own(std::nullopt);
    std::error_code ec;
    Takeover takeover = Takeover::None;
    fs::path link_target = fs::read_symlink(target, ec);
    if (!ec) {
        const bool to_static =
            link_target.lexically_normal() == fs::path(kStaticNixConf).lexically_normal() ||
            link_target.lexically_normal() == fs::path(std::string(kStaticNixConf) + "/").lexically_normal();
        if (to_static) {
            takeover = Takeover::DeleteStaticLink;
            kLog.info("{} already exists as a symlink to /etc/static/nix/nix.conf. Deleting {} so veltrane-zivi "
                      "can manage it.",
                      quoted(target), quoted(target));
        } else {
            takeover = Takeover::BackUp;
            kLog.info("{} already exists as a symlink to {}. Backing up {} to {} so veltrane-zivi can manage it.",
                      quoted(target), quoted(link_target), quoted(target), quoted(backup));
        }
    }
    // After a link was removed or moved, the current text counts as empty.
    std::string current = takeover == Takeover::None ? current_text(target) : std::string();
    if (takeover == Takeover::None && current.find(kMarker) == std::string::npos && fs::exists(target, ec)) {
        takeover = Takeover::BackUp;
        kLog.info("{} was not created by veltrane-zivi. Backing up {} to {} so veltrane-zivi can manage it.",
                  quoted(target), quoted(target), quoted(backup));
    }
    if (takeover == Takeover::None && current == text) return false;

    kLog.info("Writing the Veltrane managed Nix configuration to {}", quoted(target));

    std::optional<NewFile> written;
    with_context("failed to update a veltrane nix.conf.new with latest config", [&] { written.emplace(dir, text); });
    // The old file keeps its place until the new one takes it: a backup is a
    // second name, and a link to the static file is simply replaced.
    if (takeover == Takeover::BackUp) back_up(target, backup);
    written->rename_to(target);
    return true;
}

}  // namespace vz::nix_conf
