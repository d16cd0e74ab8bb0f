/*
 * Fetches the recent build events from the daemon over its Unix socket. `get_events` sends one
 * request for the target that `events_target` builds, then checks the outcome in stages: the
 * connection, the status, and last the JSON body. A failure at any of these leaves as an
 * exception, so a returned list, even an empty one, comes from a successful reply.
 */
#include "command/fix/hashes/events.hpp"

#include "error/error.hpp"
#include "http_client/errors.hpp"
#include "http_client/unix_client.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "logging/target.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes::events"};

// Whether nothing is at the socket path (or the link there leads nowhere).
bool socket_missing(const std::filesystem::path& socket) {
    struct stat status {};
    // `stat` follows a link, where `lstat` would be content with the link itself. Other errors,
    // such as a directory that may not be searched, do not count as missing.
    return ::stat(socket.c_str(), &status) != 0 && errno == ENOENT;
}

}  // namespace

std::string events_target(const std::optional<Since>& since) {
    if (!since) return "/events/recent";
    using namespace std::chrono;
    constexpr auto first = sys_days(year(0) / January / 1);
    constexpr auto last = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
    // The bounds keep the year at four digits without a sign, as the format below needs.
    const auto moment = std::clamp(*since, sys_seconds(first), sys_seconds(last));
    // `floor` goes to the earlier day also before 1970, so the time of day is not negative: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    const auto day = floor<days>(moment);
    const year_month_day date(day);
    const hh_mm_ss time(moment - day);
    return fmt::format("/events/recent?since={:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// The parameters are taken by value because the coroutine may run on after the caller's own
// objects are gone.
boost::asio::awaitable<std::vector<shared::ResponseEvents>> get_events(std::optional<Since> since,
                                                                       std::filesystem::path socket) {
    const std::string target = events_target(since);
    auto span = kLog.info_span("get_events", {log::field("since", target)});
    auto entered = span.enter();

    http::UnixClient client(co_await boost::asio::this_coro::executor, socket);
    http::UnixRequest request;
    request.target = target;
    std::optional<http::UnixReply> reply;
    try {
        reply.emplace(co_await client.request(std::move(request)));
    } catch (const Error& e) {
        // The path is looked at only after the transport has failed. A socket that exists but
        // refuses keeps the client's own report.
        if (e.find<http::TransportError>() != nullptr && socket_missing(socket))
            throw Error(fmt::format("Could not connect to Veltrane Zivi at {}; is the veltrane-zivi service running?",
                                    socket.string()));
        throw;
    }
    const int status = reply->status();
    // Tested before the general range, which would also catch 404 but without the advice to
    // upgrade.
    if (status == 404)
        throw Error(
            "Got HTTP 404 from Veltrane Zivi; please run `veltrane-zivi upgrade` to get a version that supports this "
            "feature");
    // Redirects count as failures too: a 302 is reported and not followed.
    if (status < 200 || status > 299) throw Error(fmt::format("Got HTTP {} from Veltrane Zivi", status));
    const std::string body = co_await reply->read_to_end();
    try {
        co_return json::from_text<std::vector<shared::ResponseEvents>>(body);
    } catch (const json::JsonError&) {
        throw current_error();  // the report is made here, the reader's error its cause
    }
}

}  // namespace vz::command::fix_hashes
