/*
 * Turns a failed handler's report into its reply, within a log span.
 */
#include "api/http/server_error.hpp"

#include "api/http/log_target.hpp"

namespace vz::api::http {

ApiResponse UdsServerError::into_response() && {
    auto span = kLog.info_span("into_response");
    auto entered = span.enter();
    // Outermost context comes first: "inner" under context "outer" gives "outer: inner".
    return ApiResponse::text(500, "Something went wrong: " + report_.alternate());
}

}  // namespace vz::api::http
