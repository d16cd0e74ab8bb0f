/*
 * Answers a refresh with Permanent at once: nothing is awaited, and the span is its only trace.
 */
#include "auth/logged_out.hpp"

#include "logging/target.hpp"

namespace vz::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::auth::logged_out"};
}

boost::asio::awaitable<RefreshOutcome> LoggedOut::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    co_return AuthMechanismError::Permanent;
}

}  // namespace vz::auth
