// Writing the daemon's netrc: the service's own entries first, then the
// administrator's, into a private temporary file renamed over the netrc.

#include <memory>

#include <fmt/format.h>

#include "config/combined_netrc.hpp"
#include "config/daemon_config.hpp"
#include "config/log_target.hpp"
#include "error/error.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_file.hpp"
#include "util/debug.hpp"

namespace vz::config {
namespace {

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
    // Its readers read no further.
    if (text->expose().size() > kNetrcFileLimit)
        throw Error(fmt::format("the netrc would be {} bytes long, more than the {} it may be", text->expose().size(),
                                kNetrcFileLimit));
    co_await rt::spawn_blocking("realize_new_netrc", [netrc_path, temporary, text = std::move(text)] {
        // A temporary file left by an earlier write (even a link) is removed
        // first, and the new one is created private and never through a link.
        write_file_atomically(netrc_path, text->expose(), 0600, temporary);
    });
}

}  // namespace vz::config
