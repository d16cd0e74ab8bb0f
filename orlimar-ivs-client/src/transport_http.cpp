/*
 * Sends check-ins and event batches as JSON posts to one fixed base URL. `create` parses that URL
 * and builds the client; `checkin` and `submit` each append their own path and go through
 * `State::post`. A check-in needs the reply's body, which it parses, whereas a submission asks for
 * no body and judges the reply by its status.
 */
#include "error/error.hpp"
#include "http_client/client.hpp"
#include "http_pieces.hpp"
#include "logging/target.hpp"
#include "orlimar_ivs/transport.hpp"
#include "util/url.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::transport::http"};

}  // namespace

struct HttpTransport::State {
    vz::Url base;
    std::chrono::milliseconds timeout;
    vz::http::Client client;

    // Takes `url` and `body` by value so that the coroutine's frame owns them across the wait.
    // `client` and `timeout` are reached through `this`, so the state, and with it the transport,
    // must outlive a request in flight.
    boost::asio::awaitable<vz::http::Response> post(std::string url, std::string body, bool read_body) const {
        auto request = json_post(std::move(url), std::move(body));
        request.timeout = timeout;
        request.read_body = read_body;
        co_return co_await client.send(std::move(request));
    }
};

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpTransport::~HttpTransport() = default;

std::shared_ptr<HttpTransport> HttpTransport::create(std::string base_url, std::chrono::milliseconds timeout,
                                                     std::optional<std::string> root_certificate,
                                                     std::optional<std::string> proxy) {
    vz::http::ClientOptions options;
    options.timeout = timeout;
    if (root_certificate) options.extra_ca_file = *root_certificate;
    options.proxy = std::move(proxy);
    // The braces fill `State` in member order: base, timeout, client. `options` must be complete
    // by now, because the client is constructed from it here.
    return std::make_shared<HttpTransport>(std::make_unique<State>(
        State{vz::Url::parse(base_url), timeout, vz::http::Client(options)}));
}

boost::asio::awaitable<Checkin> HttpTransport::checkin(Json session_properties) {
    std::string url = with_path(state_->base, "/check-in");
    vz::http::Response response;
    try {
        // `url` is copied, not moved, because the handler below still logs it.
        response = co_await state_->post(url, session_properties.dump(), true);
    } catch (const vz::Error&) {
        kLog.debug("Failed to check in with `{}`, continuing", url);
        // The log line is only a trace of the failure; the caller still receives the same
        // exception and decides how to go on.
        throw;
    }
    co_return parse_checkin(response.body);
}

boost::asio::awaitable<void> HttpTransport::submit(const Batch& batch) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the submitter awaits each submission at once, with the batch's events in its own frame
    std::string url = with_path(state_->base, "/events/batch");
    // Only the status of a submission's reply matters.
    auto response = co_await state_->post(url, batch_text(batch), false);
    // Both ends are included: 200 and 299 pass, 199 and 300 throw.
    if (response.status < 200 || response.status > 299) throw response_error(url, response);
}

}  // namespace orlimar_ivs
