#include <fmt/format.h>


#include "error/error.hpp"
#include "http_client/client.hpp"
#include "logging/target.hpp"
#include "runtime/runtime.hpp"
#include "orlimar_ivs/transport.hpp"
#include "util/url.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::transport::http"};

// The base URL with its path replaced by `path`; its query stays.
std::string with_path(const vz::Url& base, std::string_view path) {
    auto url = base.join(path);
    std::string text = url.as_str();
    if (auto query = base.query()) text += fmt::format("?{}", *query);
    return text;
}

std::string response_debug(const std::string& url, const vz::http::Response& response) {
    std::string headers;
    for (const auto& [name, value] : response.headers) {
        headers += fmt::format("{}{:?}: {:?}", headers.empty() ? "" : ", ", name, value);
    }
    return fmt::format("Response {{ url: {:?}, status: {}, headers: {{{}}} }}", url, response.status, headers);
}

}  // namespace

struct HttpTransport::State {
    vz::Url base;
    std::chrono::milliseconds timeout;
    vz::http::Client client;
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
    return std::make_shared<HttpTransport>(std::make_unique<State>(
        State{vz::Url::parse(base_url), timeout, vz::http::Client(vz::rt::Handle::current().executor(), options)}));
}

namespace {

boost::asio::awaitable<vz::http::Response> post(HttpTransport::State& state, std::string url, std::string body);

}  // namespace

boost::asio::awaitable<Checkin> HttpTransport::checkin(Json session_properties) {
    std::string url = with_path(state_->base, "/check-in");
    vz::http::Response response;
    try {
        response = co_await post(*state_, url, session_properties.dump());
    } catch (const vz::Error&) {
        kLog.debug("Failed to check in with `{}`, continuing", url);
        throw;
    }
    co_return parse_checkin(response.body);
}

boost::asio::awaitable<void> HttpTransport::submit(const Batch& batch) {
    std::string url = with_path(state_->base, "/events/batch");
    auto response = co_await post(*state_, url, batch_text(batch));
    if (response.status < 200 || response.status > 299) {
        throw vz::Error(fmt::format("Error with our request: {}", response_debug(url, response))).without_location();
    }
}

namespace {

boost::asio::awaitable<vz::http::Response> post(HttpTransport::State& state, std::string url, std::string body) {
    vz::http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = state.timeout;
    co_return co_await state.client.send(std::move(request));
}

}  // namespace

}  // namespace orlimar_ivs
