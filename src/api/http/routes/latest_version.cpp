#include "api/http/routes/latest_version.hpp"

#include "version_check/version_check.hpp"

namespace vz::api::http {

boost::asio::awaitable<std::optional<std::string>> latest_version_text(VersionCheck& check, bool fresh) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's version check, held by the handler's state while it awaits at once
    if (fresh) co_return co_await check.get_fresh_version();
    co_return check.get_version();
}

}  // namespace vz::api::http
