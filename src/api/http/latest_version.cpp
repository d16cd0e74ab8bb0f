/*
 * Picks how to ask the version check: awaited for a fresh answer, otherwise a plain call without
 * suspending.
 */
#include "api/http/latest_version.hpp"

#include "version_check/version_check.hpp"

namespace vz::api::http {

boost::asio::awaitable<std::optional<std::string>> latest_version_text(VersionCheck& check, bool fresh) {
    if (fresh) co_return co_await check.get_fresh_version();
    co_return check.get_version();
}

}  // namespace vz::api::http
