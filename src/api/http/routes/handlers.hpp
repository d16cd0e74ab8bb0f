#pragma once
// The handlers of the local API served here (the authentication routes have
// their own module).

#include "api/http/message.hpp"
#include "api/http/server_state.hpp"
#include "builder_guest/guest_fetch.hpp"
#include "log_memory/bounded_deque.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "shared/daemon_info_response.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vz::api::http {

// ---- GET /info ----------------------------------------------------------------

struct InfoOptions {
    bool fresh = false;
    std::string debug() const;
};
// Throws a Rejection for a query that does not read.
InfoOptions read_info_options(std::string_view query);

// The reply for the latest version text the version check holds; the
// features come from the recorder's flags.
boost::asio::awaitable<shared::DaemonInfoResponse> daemon_info(std::optional<std::string> latest_version,
                                                               orlimar_ivs::Recorder recorder);
// "v3.21.0" and "3.21.0" read as 3.21.0; anything that is not a version: none.
std::optional<Version> latest_version_of(const std::optional<std::string>& text);

boost::asio::awaitable<ApiResponse> handle_get_info(UdsServerState state, ApiRequest& request);

// ---- GET /events and GET /events/recent --------------------------------------

boost::asio::awaitable<ApiResponse> stream_events(UdsServerState state, ApiRequest& request);

struct RecentEvents {
    std::optional<TimePoint> since;
};
RecentEvents read_recent_events(std::string_view query);

// Which remembered events a `since` selects.
struct AllEvents {};
struct NoEvents {};
using RecentSelection = std::variant<AllEvents, NoEvents, log_memory::Instant>;
RecentSelection recent_instant(std::optional<TimePoint> since, TimePoint wall_now, log_memory::Instant monotonic_now);
std::string debug_form(const RecentSelection& selection);

boost::asio::awaitable<ApiResponse> recent_events(UdsServerState state, ApiRequest& request);

// ---- POST /admin/tracing/directives ----------------------------------------------

struct LogDirectivesRequest {
    std::vector<std::string> directives;
};

boost::asio::awaitable<ApiResponse> replace_log_directives(UdsServerState state, ApiRequest& request);

// ---- POST /admin/experimental/nlb/setup ----------------------------------------

// Gated on the "native-linux-builder" flag; fetches the builder's guest into
// the daemon's state directory (`places`: tests point it elsewhere).
boost::asio::awaitable<ApiResponse> setup_native_linux_builder(UdsServerState state, ApiRequest& request);
boost::asio::awaitable<ApiResponse> setup_native_linux_builder_with(UdsServerState state, ApiRequest& request,
                                                                    command::builder::GuestFetchPlaces places);

}  // namespace vz::api::http
