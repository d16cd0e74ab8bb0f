#include "nix_conf/nix_conf_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "error/error.hpp"
#include "nix_conf/contents.hpp"
#include "nix_conf/log_target.hpp"
#include "util/debug.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vz::nix_conf {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* context, std::error_code ec) {
    throw Error::from(std::system_error(ec)).context(context);
}

enum class Takeover { None, DeleteStaticLink, BackUp };

std::string quoted(const fs::path& path) { return debug_quoted(path.native()); }

// The current text, or empty when it cannot be read as UTF-8 text.
std::string current_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || fs::is_directory(path, ec)) return {};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = std::move(buffer).str();
    if (!is_valid_utf8(text)) return {};
    return text;
}

// Writes the whole text to `path` (created or truncated, default permissions)
// and flushes it to stable storage. A symbolic link at `path` is removed, never
// written through.
void write_new_file(const fs::path& path, const std::string& text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) throw std::system_error(errno, std::generic_category());
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category());
        if (n == 0) throw std::system_error(EIO, std::generic_category());
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace

bool replace_nix_conf(const fs::path& dir, const std::string& text, const std::string& backup_stamp) {
    const fs::path target = dir / "nix.conf";
    const fs::path temporary = dir / "nix.conf.new";
    const fs::path backup = dir / ("nix.conf." + backup_stamp);

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail("failed to ensure nix conf directory existence", ec);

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

    try {
        write_new_file(temporary, text);
    } catch (const std::system_error& e) {
        fail("failed to update a veltrane nix.conf.new with latest config", e.code());
    }
    if (takeover == Takeover::DeleteStaticLink) {
        if (::unlink(target.c_str()) != 0) {
            fail("Failed to delete the nix.conf symlink", std::error_code(errno, std::generic_category()));
        }
    } else if (takeover == Takeover::BackUp) {
        fs::rename(target, backup, ec);
        if (ec) fail("Failed to move the existing nix.conf out of the way", ec);
    }
    fs::rename(temporary, target, ec);
    if (ec) fail("failed to move a nix.conf.new into place", ec);
    return true;
}

}  // namespace vz::nix_conf
