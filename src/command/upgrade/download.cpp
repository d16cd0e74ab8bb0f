/*
 * Fetches one body over HTTP, following redirects itself so that each address is checked before it
 * is requested. The loop in `download` ends by returning the body of a 200 answer or by throwing;
 * a redirect only replaces `url` and starts another round.
 */
#include "command/upgrade/download.hpp"

#include "command/upgrade/versions.hpp"
#include "error/error.hpp"
#include "http_client/client.hpp"
#include "http_client/errors.hpp"

#include <fmt/format.h>

namespace vz::command::upgrade {
namespace {

// Ten redirects allow eleven requests; an eleventh redirect answer is reported as a failed status.
constexpr int kMaxRedirects = 10;

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool is_loopback(const Url& url) {
    const auto host = url.host_str();
    if (!host) return false;
    // The prefix counts only for a parsed IPv4 host, so a domain name such as "127.example.com" is
    // not loopback.
    if (url.host_kind() == Url::HostKind::Ipv4) return host->starts_with("127.");
    return *host == "localhost" || *host == "[::1]";
}

void check_source(const Url& first, const Url& url) {
    if (!is_allowed_source(first, url))
        throw Error(fmt::format("refusing to download {}: only https addresses are allowed", without_credentials(url)));
}

}  // namespace

bool is_allowed_source(const Url& first, const Url& url) {
    if (url.scheme() == "https") return true;
    // Judged against the first address, not the previous hop, so a download that began over https
    // cannot move to http.
    return url.scheme() == "http" && first.scheme() == "http" && is_loopback(url);
}

boost::asio::awaitable<std::string> download(Url url, std::uint64_t max_size) {
    http::Client client;
    const Url first = url;
    for (int redirects = 0;; ++redirects) {
        check_source(first, url);
        http::Request request;
        request.url = url.as_str();
        request.max_body_size = max_size;
        request.stall_limit = kStallLimit;
        http::Response response;
        try {
            response = co_await client.send(std::move(request));
        } catch (const Error& failure) {
            // No time limit is set but the stall limit.
            if (!failure.find<http::TimeoutError>()) throw;
            throw failure.context(
                fmt::format("the download of {} stalled: less than a byte a second arrived for {} seconds",
                            without_credentials(url), kStallLimit.count()));
        }
        if (is_redirect(response.status) && redirects < kMaxRedirects) {
            if (auto location = response.headers.get("Location")) {
                // Joining resolves a relative Location against the address that sent it.
                url = url.join(*location);
                continue;
            }
        }
        // Redirects without a Location header land here too.
        if (response.status != 200)
            throw Error::from(http::StatusError(response.status, response.body))
                .context(fmt::format("HTTP status {} for url ({})", http::status_line(response.status),
                                     without_credentials(url)));
        co_return std::move(response.body);
    }
}

}  // namespace vz::command::upgrade

