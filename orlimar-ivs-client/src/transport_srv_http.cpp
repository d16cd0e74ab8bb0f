/*
 * Sends check-ins and batches to hosts supplied by an `SrvClient`, which runs the `attempt`
 * coroutine of each call with a base URL. Every attempt ends in `perform_request`, which
 * compresses the body and moves on to the next encoding when the server answers 415. The allowed
 * encodings are shared by all requests under `options_mutex`: a 415 can shrink the set, and each
 * parsed check-in replaces the options as a whole.
 */
#include <mutex>

#include "error/error.hpp"
#include "http_client/client.hpp"
#include "http_pieces.hpp"
#include "logging/target.hpp"
#include "orlimar_ivs/transport.hpp"
#include "orlimar_srv/client.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::transport::srv_http"};

constexpr std::string_view no_compression_mode = "The server has rejected all of our compression modes";
constexpr int unsupported_media_type = 415;

std::vector<orlimar_srv::AllowedHost> allowed_hosts(const std::vector<std::string>& suffixes) {
    std::vector<orlimar_srv::AllowedHost> out;
    for (const auto& suffix : suffixes) out.push_back(orlimar_srv::AllowedHost::domain_suffix(suffix));
    return out;
}

}  // namespace

struct SrvHttpTransport::State {
    orlimar_srv::SrvClient<orlimar_srv::DnsResolver> srv;
    vz::http::Client client;
    // Mutable so that the const `allowed` can lock it. It is held only for short copies and
    // assignments, never across a `co_await`.
    mutable std::mutex options_mutex;
    ServerOptions options;

    // Returns a copy, so callers can go through the set without holding the lock.
    CompressionSet allowed() const {
        std::lock_guard lock(options_mutex);
        return options.compression_algorithms;
    }

    // One request to one URL, trying the allowed encodings in order; a 415
    // withdraws zstd for every later request and asks again uncompressed.
    // Without `read_body` the response has the status and headers only.
    boost::asio::awaitable<vz::http::Response> perform_request(std::string url, std::string body, bool read_body) {
        auto span = kLog.info_span("perform_request", {vz::log::field("url", url)}).enter();
        // The set is read once per request. A change made meanwhile by another request or a
        // check-in takes effect from the next call on.
        for (CompressionAlgorithm algorithm : allowed().algorithms()) {
            auto requesting =
                kLog.debug_span("requesting", {vz::log::field("compression_algo", debug_name(algorithm))}).enter();
            // Each round compresses the original `body` anew and copies `url`, since both may be
            // needed again for the next encoding.
            auto request = json_post(url, compress(algorithm, body));
            if (auto encoding = content_encoding(algorithm)) request.headers.add("Content-Encoding", std::string(*encoding));
            request.read_body = read_body;
            kLog.trace("Requesting");
            auto response = co_await client.send(std::move(request));
            // Only a 415 leads to another round. Other statuses, errors included, go back to the
            // caller, which has to judge them.
            if (response.status != unsupported_media_type) co_return response;
            kLog.debug({vz::log::field("compression_algo", debug_name(algorithm))},
                       "Disabling compression algorithm because it is unsupported");
            // Only zstd has its flag cleared. A 415 for another algorithm moves on to the next one
            // and leaves the shared set as it was. A later check-in may allow zstd again, because
            // it overwrites these options.
            if (algorithm == CompressionAlgorithm::Zstd) {
                std::lock_guard lock(options_mutex);
                options.compression_algorithms.zstd = false;
            }
        }
        // Reached when every allowed encoding got a 415, or when the set held none to try.
        throw vz::Error(std::string(no_compression_mode)).without_location();
    }
};

SrvHttpTransport::SrvHttpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
SrvHttpTransport::~SrvHttpTransport() = default;

std::shared_ptr<SrvHttpTransport> SrvHttpTransport::create(SrvBackend backend, std::chrono::milliseconds timeout,
                                                           std::optional<std::string> root_certificate,
                                                           std::optional<std::string> proxy,
                                                           const orlimar_srv::ResolverSettings& resolver) {
    vz::http::ClientOptions options;
    options.timeout = timeout;
    if (root_certificate) options.extra_ca_file = *root_certificate;
    options.proxy = std::move(proxy);
    vz::http::Client client(options);
    // The mutex makes `State` neither copyable nor movable, so it is built in place; the lone `{}`
    // initializes the mutex.
    auto state = std::shared_ptr<State>(new State{
        orlimar_srv::SrvClient<orlimar_srv::DnsResolver>(orlimar_srv::DnsResolver(resolver, kLog),
                                                         std::move(backend.srv_name), vz::Url::parse(backend.fallback),
                                                         allowed_hosts(backend.allowed_suffixes), "https"),
        std::move(client), {}, ServerOptions{}});
    return std::make_shared<SrvHttpTransport>(std::move(state));
}

CompressionSet SrvHttpTransport::compression() const { return state_->allowed(); }

boost::asio::awaitable<Checkin> SrvHttpTransport::checkin(Json session_properties) {
    const std::string body = session_properties.dump();
    // This copy in the coroutine's frame keeps the state alive until the request ends, even if the
    // transport is destroyed meanwhile.
    auto state = state_;
    // Captures `body` by reference and passes on a copy each time, so the same text serves however
    // many attempts are run.
    auto attempt = [&](vz::Url base) -> boost::asio::awaitable<vz::http::Response> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): srv.execute runs every attempt while it is awaited here
        std::string url = with_path(base, "/check-in");
        auto span = kLog.trace_span("check-in attempt", {vz::log::field("url", url)}).enter();
        co_return co_await state->perform_request(std::move(url), body, true);
    };
    auto response = co_await state->srv.execute(attempt);
    // Parsed before the lock is taken: a reply that fails to parse throws here and leaves the
    // earlier options in force.
    Checkin checkin = parse_checkin(response.body);
    {
        std::lock_guard lock(state->options_mutex);
        state->options = checkin.server_options;
    }
    co_return checkin;
}

boost::asio::awaitable<void> SrvHttpTransport::submit(const Batch& batch) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the submitter awaits each submission at once, with the batch's events in its own frame
    const std::string body = batch_text(batch);
    auto state = state_;
    // Written by each attempt and read after `execute` returns, so that an error names the URL
    // tried last.
    std::string last_url;
    auto attempt = [&](vz::Url base) -> boost::asio::awaitable<vz::http::Response> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): srv.execute runs every attempt while it is awaited here
        std::string url = with_path(base, "/events/batch");
        last_url = url;
        auto span = kLog.debug_span("submission", {vz::log::field("url", url)}).enter();
        co_return co_await state->perform_request(std::move(url), body, false);
    };
    auto response = co_await state->srv.execute(attempt);
    // `perform_request` does not turn a bad status into an error, so the range is checked here:
    // 204 passes, 500 throws.
    if (response.status < 200 || response.status > 299) throw response_error(last_url, response);
}

}  // namespace orlimar_ivs
