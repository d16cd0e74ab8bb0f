// Writing the daemon's netrc: the service's own entries first, then the
// administrator's, into a private temporary file renamed over the netrc.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "config/combined_netrc.hpp"
#include "config/daemon_config.hpp"
#include "config/log_target.hpp"
#include "error/error.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/unique_fd.hpp"

namespace vz::config {
namespace {

[[noreturn]] void fail_errno() { throw Error::from(std::system_error(errno, std::generic_category())); }

// Creates or truncates `temporary` readable by its owner only (never through a
// symbolic link), writes the text and renames it over `target`.
void replace_netrc(const std::filesystem::path& target, const std::filesystem::path& temporary,
                   const std::string& text) {
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) fail_errno();
        // An earlier file keeps its mode through O_CREAT; make it private too.
        if (::fchmod(fd.get(), 0600) != 0) fail_errno();
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_errno();
            if (n == 0) throw Error::from(std::system_error(std::make_error_code(std::errc::io_error)));
            written += static_cast<std::size_t>(n);
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail_errno();
}

NetrcMachine tarnwick_entry(const Url& address, const SecretString& token) {
    auto host = address.host_str();
    return NetrcMachine{std::string(host.value_or("")), std::string("tarnwick"), token.expose(), std::nullopt};
}

}  // namespace

boost::asio::awaitable<void> DaemonConfig::realize_new_netrc(std::filesystem::path netrc_path,
                                                             std::optional<SecretString> token) const {
    const std::string shown = debug_quoted(netrc_path.native());
    auto span = kLog.info_span("realize_new_netrc", {log::field("netrc_path", shown)}).enter();
    std::filesystem::path temporary = netrc_path;
    temporary.replace_extension("tmp");

    // Built in place, in a buffer reserved up front, so that no copy of a
    // secret is left behind in released memory.
    const std::vector<NetrcMachine> none;
    const std::vector<NetrcMachine>& administrator = netrc ? netrc->expose().machines : none;
    NetrcDocument document;
    document.machines.reserve(administrator.size() + 3);
    if (token) {
        document.machines.push_back(tarnwick_entry(endpoints.tarnwick_frontend_addr, *token));
        document.machines.push_back(tarnwick_entry(endpoints.tarnwick_api_addr, *token));
        document.machines.push_back(tarnwick_entry(endpoints.tarnwick_cache_addr, *token));
    } else {
        kLog.debug("auth: no tarnwick token to augment user provided netrc sources");
    }
    document.machines.insert(document.machines.end(), administrator.begin(), administrator.end());
    const InnerNetrc working(std::move(document));
    kLog.debug("configuring new netrc...");
    auto text = std::make_shared<SecretString>(render_netrc(working.expose().machines));
    co_await rt::spawn_blocking("realize_new_netrc", [netrc_path, temporary, text = std::move(text)] {
        replace_netrc(netrc_path, temporary, text->expose());
    });
}

}  // namespace vz::config
