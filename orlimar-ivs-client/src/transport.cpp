/*
 * Picks the transport that fits the configured endpoint, passes check-ins and batches on to it and
 * writes a batch as JSON text. Transports::try_new creates one of three kinds: SRV lookup when no
 * endpoint is given, plain HTTP for an http or https URL, or a file. The calls checkin and submit
 * test for these kinds in turn, so a new kind has to be added to both. When none of them is held,
 * checkin answers with an empty check-in and submit does nothing.
 */
#include "orlimar_ivs/transport.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "util/url.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::transport"};

constexpr std::string_view install_host = "install.veltrane.systems";
constexpr std::string_view development_install_host = "install.veltrane.dev";

constexpr std::string_view unknown_scheme = "Only http, https, and file URL schemes are supported.";

vz::Url parse_endpoint(const std::string& endpoint) {
    try {
        return vz::Url::parse(endpoint);
    } catch (const vz::Error& e) {
        // Relies on the exact wording of the parser's message. If that changed, plain paths would
        // be refused.
        if (e.display() != "relative URL without a base") throw;
    }
    kLog.debug("Re-parsing the URL with a file:// prefix");
    return vz::Url::parse("file://" + endpoint);
}

}  // namespace

// Joins the events' texts as they are, without parsing them again, so each has to be a complete
// JSON value. Two events {"a":1} and {"b":2} give a "batch" of [{"a":1},{"b":2}], and no events
// give [].
std::string batch_text(const Batch& batch) {
    // An estimate to avoid growing the string: 128 bytes for the wrapper and one more per event
    // for its comma. A wrong guess costs only time.
    std::size_t size = 128;
    for (const auto& event : batch.batch) size += event.text.size() + 1;
    std::string out;
    out.reserve(size);
    // The time goes through Json to be quoted and escaped.
    out += R"({"sent_at":)" + Json(batch.sent_at).dump() + R"(,"batch":[)";
    bool first = true;
    for (const auto& event : batch.batch) {
        if (!first) out += ',';
        first = false;
        out += event.text;
    }
    out += "]}";
    return out;
}

// Holds the full text of every event, so it is as large as the batch itself. The submitter builds
// it only when trace logging is on.
std::string debug_text(const Batch& batch) {
    return fmt::format("Batch {{ sent_at: {:?}, batch: {} }}", batch.sent_at, batch_text(batch));
}

// The service name and the domain suffixes end in a dot, the absolute form of a DNS name; the URL
// is written without one.
SrvBackend default_transport_backend() {
    return SrvBackend{fmt::format("_orlimar_ivs._tcp.{}.", install_host), fmt::format("https://{}", install_host),
                      {fmt::format(".{}.", install_host), fmt::format(".{}.", development_install_host)}};
}

boost::asio::awaitable<Transports> Transports::try_new(std::optional<std::string> root_certificate,
                                                       std::optional<std::string> endpoint,
                                                       std::optional<std::string> proxy,
                                                       std::chrono::milliseconds timeout) {
    // Forwards to the overload below with default resolver settings.
    co_return co_await try_new(std::move(root_certificate), std::move(endpoint), std::move(proxy), timeout,
                               orlimar_srv::ResolverSettings{});
}

boost::asio::awaitable<Transports> Transports::try_new(std::optional<std::string> root_certificate,
                                                       std::optional<std::string> endpoint,
                                                       std::optional<std::string> proxy,
                                                       std::chrono::milliseconds timeout,
                                                       orlimar_srv::ResolverSettings resolver) {
    // Only this branch uses the resolver settings, as a given endpoint is not looked up through
    // SRV records.
    if (!endpoint) {
        co_return Transports(SrvHttpTransport::create(default_transport_backend(), timeout,
                                                      std::move(root_certificate), std::move(proxy), resolver));
    }
    auto url = parse_endpoint(*endpoint);
    if (url.scheme() == "http" || url.scheme() == "https") {
        co_return Transports(HttpTransport::create(url.as_str(), timeout, std::move(root_certificate),
                                                   std::move(proxy)));
    }
    // A file endpoint has no use for the certificate, the proxy or the timeout, which are ignored
    // here.
    if (url.scheme() == "file") {
        std::optional<std::string> checkin_path;
        // An unset variable passes no path on, while one set to an empty value passes an empty
        // path.
        if (const char* path = std::getenv("ORLIMAR_IVS_CHECKIN_FILE")) checkin_path = path;
        co_return Transports(FileTransport::open(std::string(url.path()), std::move(checkin_path)));
    }
    // Reached by any other scheme, such as ftp, so a wrong endpoint fails at creation and not at
    // the first batch.
    throw vz::Error(std::string(unknown_scheme)).without_location();
}

boost::asio::awaitable<Checkin> Transports::checkin(Json session_properties) {
    if (auto* file = std::get_if<std::shared_ptr<FileTransport>>(&kind_)) {
        co_return co_await (*file)->checkin(std::move(session_properties));
    }
    if (auto* http = std::get_if<std::shared_ptr<HttpTransport>>(&kind_)) {
        co_return co_await (*http)->checkin(std::move(session_properties));
    }
    if (auto* srv = std::get_if<std::shared_ptr<SrvHttpTransport>>(&kind_)) {
        co_return co_await (*srv)->checkin(std::move(session_properties));
    }
    co_return Checkin{};
}

// An exception from the chosen transport passes through to the caller. Submitter::try_flush keeps
// its events when a submission throws and drops them when it returns, so a transport has to throw
// if it did not take the batch.
boost::asio::awaitable<void> Transports::submit(const Batch& batch) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the submitter awaits each submission at once, with the batch's events in its own frame
    if (auto* file = std::get_if<std::shared_ptr<FileTransport>>(&kind_)) {
        co_await (*file)->submit(batch);
    } else if (auto* http = std::get_if<std::shared_ptr<HttpTransport>>(&kind_)) {
        co_await (*http)->submit(batch);
    } else if (auto* srv = std::get_if<std::shared_ptr<SrvHttpTransport>>(&kind_)) {
        co_await (*srv)->submit(batch);
    }
}

}  // namespace orlimar_ivs
