/*
 * Fetches a small JSON version document over HTTP, keeps the last good answer, and words the
 * upgrade advice to suit the host. The fetching layer throws on failure; the storing layer above
 * it catches the exception, logs it and leaves the stored version alone, so a bad reply ends
 * neither the periodic loop nor an on-demand check. The stored version sits behind a lock in a
 * block held by shared pointer, which lets a check go on using it independently of the object that
 * started it.
 */
#include "version_check/version_check.hpp"

#include "http_client/client.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "logging/repeated_line.hpp"
#include "logging/target.hpp"
#include "platform/os/executable_path.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "util/short_link.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <regex>
#include <shared_mutex>

namespace vz::json {
template <>
struct Read<PublishedVersion> {
    static constexpr auto shape = record<PublishedVersion>("Version", field("version", &PublishedVersion::version));
};
}  // namespace vz::json

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi::version_check"};

}  // namespace

struct VersionCheck::Latest {
    mutable std::shared_mutex mutex;
    std::optional<PublishedVersion> version;  // guarded by mutex
    // Any user may ask for a fresh check as often as it likes, and against a
    // host that cannot be reached each one fails at once: the failures are
    // logged at most once in a while, with how often they happened since.
    log::RepeatedLine failed_checks;
};

VersionCheck::VersionCheck(Url install_address) : url_(std::move(install_address)), latest_(std::make_shared<Latest>()) {
    for (std::string_view segment : {"veltrane-zivi", "stable", "macOS"}) url_.push_path_segment(segment);
}

// Returns a copy made under the shared lock, so the caller holds no reference into a value that a
// check may replace.
std::optional<std::string> VersionCheck::read(const Latest& latest) {
    std::shared_lock lock(latest.mutex);
    if (!latest.version) return std::nullopt;
    return latest.version->version;
}

std::optional<std::string> VersionCheck::get_version() const { return read(*latest_); }

boost::asio::awaitable<PublishedVersion> VersionCheck::fetch_now() const { return fetch(url_); }

// The address is taken by value: the coroutine keeps its own copy across the suspension and does
// not depend on the caller's.
boost::asio::awaitable<PublishedVersion> VersionCheck::fetch(Url url) {
    auto span = kLog.info_span("fetch_now");
    auto entered = span.enter();
    http::Request request;
    request.url = url.as_str();
    request.headers.add("Accept", "application/json");
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionFetchTimeout);
    request.max_body_size = kVersionReplyLimit;
    http::Response response = co_await http::shared_client().send(std::move(request));
    // The status is judged before the body is parsed, so an error page is reported by its status
    // and not as bad JSON.
    if (response.status < 200 || response.status > 299)
        throw Error(fmt::format("HTTP status client error ({}) for url ({})", response.status, url.as_str()));
    co_return json::from_text<PublishedVersion>(response.body);
}

boost::asio::awaitable<void> VersionCheck::update() { return update_latest(url_, latest_); }

boost::asio::awaitable<void> VersionCheck::update_latest(Url url, std::shared_ptr<Latest> latest) {
    auto span = kLog.info_span("update");
    auto entered = span.enter();
    std::optional<PublishedVersion> fetched;
    std::string failure;
    bool abandoned = false;
    try {
        fetched = co_await fetch(std::move(url));
    } catch (...) {
        // Both values are taken inside the handler, while the exception is still the current one.
        // `fetched` stays empty, and that is what marks the failure further down.
        abandoned = rt::is_cancellation(std::current_exception());
        failure = current_error().alternate();
    }
    if (!fetched) {
        // A check whose callers went (clients that reset their requests, the
        // daemon stopping) did not fail, and a peer that resets requests
        // must not fill the log with warnings.
        if (abandoned)
            kLog.debug({log::field("e", failure)}, "Version check abandoned");
        else
            latest->failed_checks.occur([failure](log::RepeatedLine::Due due) {
                // The line can be written later than the failure itself, even when the throttle is
                // destroyed, so the callback owns a copy of the text and refers to nothing in this
                // coroutine's frame.
                kLog.warn({log::field("e", failure), log::field("repeated", due.occurrences)}, "Version check failed");
            });
        co_return;
    }
    std::optional<PublishedVersion> previous;
    {
        // Storing the new version and taking out the old one happen in one step under the
        // exclusive lock, so when several checks finish together just one of them sees an empty
        // `previous`. The lock is released before logging, which keeps readers from waiting on it.
        std::unique_lock lock(latest->mutex);
        previous = std::exchange(latest->version, *fetched);
    }
    // A version equal to the stored one passes both branches and logs nothing.
    if (!previous)
        kLog.trace({log::field("new_version", fetched->version)}, "Initial version check completed");
    else if (previous->version != fetched->version)
        kLog.info({log::field("new_version", fetched->version)}, "A new version is available");
}

boost::asio::awaitable<std::optional<std::string>> VersionCheck::get_fresh_version() {
    auto span = kLog.info_span("get_fresh_version");
    auto entered = span.enter();
    // Captures the address and the shared pointer as copies instead of `this`, because the shared
    // check can run on after the caller that started it has left.
    auto check = [url = url_, latest = latest_] { return updated(url, latest); };
    co_return co_await fresh_checks_.run("", "fresh-version-check", std::move(check));
}

boost::asio::awaitable<std::optional<std::string>> VersionCheck::updated(Url url, std::shared_ptr<Latest> latest) {
    // `latest` is copied into the update and not moved, since it is read again right after. If the
    // fetch failed, that read gives the version stored earlier, or nullopt when there has been
    // none.
    co_await update_latest(std::move(url), latest);
    co_return read(*latest);
}

boost::asio::awaitable<void> VersionCheck::execute(rt::CancellationToken token) {
    auto span = kLog.info_span("execute");
    auto entered = span.enter();
    rt::Interval interval(kVersionCheckInterval, rt::MissedTick::burst);
    for (;;) {
        auto woke = co_await rt::select_biased(token.cancelled(), interval.tick());
        // Index 0 is the token's branch: the loop ends there without starting another fetch.
        if (woke.index() == 0) co_return;
        kLog.trace("Refreshing the version check");
        co_await update();
    }
}

bool maybe_running_on_nixos(const std::filesystem::path& nixos_marker, std::optional<std::filesystem::path> executable) {
    struct stat st {};
    if (::stat(nixos_marker.c_str(), &st) == 0) return true;
    // The running executable is looked up only when the marker does not exist and the caller gave
    // no path.
    if (!executable) executable = platform::executable_path();
    if (!executable) return false;
    // Built once, on the first call that gets this far. The pattern is anchored only at the start,
    // so any package name may follow the 32 characters and the hyphen.
    static const std::regex store_name("^[a-z0-9]{32}-");
    auto it = executable->begin();
    // Iterating a path yields the root as a component of its own, so /nix/store/x/bin is walked as
    // "/", "nix", "store". The iterator is then left on the entry name, or at the end for a path
    // that stops at the store itself.
    for (std::string_view expected : {"/", "nix", "store"}) {
        if (it == executable->end() || it->string() != expected) return false;
        ++it;
    }
    return it != executable->end() && std::regex_search(it->string(), store_name);
}

std::string upgrade_instruction(bool on_nixos) {
    if (on_nixos)
        return "Please update Veltrane Nix by updating the `veltrane` flake input and rebuilding your system.\n\n"
               "For more information, see: " +
               short_link("/update");
    return "Please update Veltrane Nix using the command line:\n\n    sudo veltrane-zivi upgrade\n\n"
           "Or re-run the Veltrane package from " +
           short_link("/veltrane-nix") + "\nFor more information, see: " + short_link("/update");
}

std::string get_upgrade_instruction() { return upgrade_instruction(maybe_running_on_nixos()); }

}  // namespace vz
