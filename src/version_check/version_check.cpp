#include "version_check/version_check.hpp"

#include "http_client/client.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "logging/repeated_line.hpp"
#include "logging/target.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "runtime/wait_queue.hpp"
#include "util/short_link.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <regex>

namespace vz::json {
template <>
struct Read<PublishedVersion> {
    static constexpr auto shape = record<PublishedVersion>("Version", field("version", &PublishedVersion::version));
};
}  // namespace vz::json

namespace vz {
namespace {

constexpr log::Target kLog{"veltrane_zivi::version_check"};

// Any user may ask for a fresh check as often as it likes, and against a host
// that cannot be reached each one fails at once: the failures are logged at
// most once in a while, with how often they happened since.
log::RepeatedLine failed_checks;

}  // namespace

// One update under way and the callers waiting for it to land.
struct VersionCheck::Flight {
    std::mutex mutex;
    rt::detail::WaitQueue landed_wait;
    bool landed = false;  // guarded by mutex
};

// Lands the flight when the update ends, also when its task is dropped.
class VersionCheck::Landing {
public:
    Landing(std::mutex& flights_mutex, std::shared_ptr<Flight>& current, std::shared_ptr<Flight> flight)
        : flights_mutex_(flights_mutex), current_(current), flight_(std::move(flight)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() {
        {
            std::lock_guard lock(flights_mutex_);
            if (current_ == flight_) current_.reset();
        }
        std::lock_guard lock(flight_->mutex);
        flight_->landed = true;
        flight_->landed_wait.notify_all();
    }

private:
    std::mutex& flights_mutex_;
    std::shared_ptr<Flight>& current_;
    std::shared_ptr<Flight> flight_;
};

VersionCheck::VersionCheck(Url install_address) : url_(std::move(install_address)) {
    for (std::string_view segment : {"veltrane-zivi", "stable", "macOS"}) url_.push_path_segment(segment);
}

std::optional<std::string> VersionCheck::get_version() const {
    std::shared_lock lock(mutex_);
    if (!latest_) return std::nullopt;
    return latest_->version;
}

boost::asio::awaitable<PublishedVersion> VersionCheck::fetch_now() const {
    auto span = kLog.info_span("fetch_now");
    auto entered = span.enter();
    http::Request request;
    request.url = url_.as_str();
    request.headers.add("Accept", "application/json");
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionFetchTimeout);
    request.max_body_size = kVersionReplyLimit;
    http::Response response = co_await http::shared_client().send(std::move(request));
    if (response.status < 200 || response.status > 299)
        throw Error(fmt::format("HTTP status client error ({}) for url ({})", response.status, url_.as_str()));
    co_return json::from_text<PublishedVersion>(response.body);
}

boost::asio::awaitable<void> VersionCheck::update() {
    auto span = kLog.info_span("update");
    auto entered = span.enter();
    std::optional<PublishedVersion> fetched;
    std::string failure;
    bool abandoned = false;
    try {
        fetched = co_await fetch_now();
    } catch (...) {
        abandoned = rt::is_cancellation(std::current_exception());
        failure = current_error().alternate();
    }
    if (!fetched) {
        // A check whose caller went (a client that reset its request, the
        // daemon stopping) did not fail, and a peer that resets requests
        // must not fill the log with warnings.
        if (abandoned)
            kLog.debug({log::field("e", failure)}, "Version check abandoned");
        else if (const auto due = failed_checks.occur())
            kLog.warn({log::field("e", failure), log::field("repeated", due->occurrences)}, "Version check failed");
        co_return;
    }
    std::optional<PublishedVersion> previous;
    {
        std::unique_lock lock(mutex_);
        previous = std::exchange(latest_, *fetched);
    }
    if (!previous)
        kLog.trace({log::field("new_version", fetched->version)}, "Initial version check completed");
    else if (previous->version != fetched->version)
        kLog.info({log::field("new_version", fetched->version)}, "A new version is available");
}

boost::asio::awaitable<void> VersionCheck::fly(std::shared_ptr<VersionCheck> self, std::shared_ptr<Flight> flight) {
    Landing landing(self->flight_mutex_, self->flight_, std::move(flight));
    co_await self->update();
}

boost::asio::awaitable<std::optional<std::string>> VersionCheck::get_fresh_version() {
    auto span = kLog.info_span("get_fresh_version");
    auto entered = span.enter();
    std::shared_ptr<Flight> flight;
    bool leading = false;
    {
        std::lock_guard lock(flight_mutex_);
        if (!flight_) {
            flight_ = std::make_shared<Flight>();
            leading = true;
        }
        flight = flight_;
    }
    if (leading) rt::spawn("version-check", fly(shared_from_this(), flight));
    auto landed = rt::detail::wait_for(flight->mutex, flight->landed_wait, [&flight]() -> std::optional<bool> {
        if (flight->landed) return true;
        return std::nullopt;
    });
    try {
        co_await rt::timeout(kVersionFetchTimeout, std::move(landed));
    } catch (const Error& e) {
        if (!e.find<rt::Elapsed>()) throw;
        kLog.debug("The version check under way did not end in time; answering with the last version fetched");
    }
    co_return get_version();
}

boost::asio::awaitable<void> VersionCheck::execute(rt::CancellationToken token) {
    auto span = kLog.info_span("execute");
    auto entered = span.enter();
    rt::Interval interval(kVersionCheckInterval, rt::MissedTick::burst);
    for (;;) {
        auto woke = co_await rt::select_biased(token.cancelled(), interval.tick());
        if (woke.index() == 0) co_return;
        kLog.trace("Refreshing the version check");
        co_await update();
    }
}

bool maybe_running_on_nixos(const std::filesystem::path& nixos_marker, std::optional<std::filesystem::path> executable) {
    struct stat st {};
    if (::stat(nixos_marker.c_str(), &st) == 0) return true;
    if (!executable) {
        std::error_code ec;
        executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return false;
    }
    static const std::regex store_name("^[a-z0-9]{32}-");
    auto it = executable->begin();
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
