#include "config/sentry_endpoint.hpp"

#include <functional>
#include <fstream>
#include <system_error>

#include "config/daemon_inner_config_json.hpp"
#include "config/log_target.hpp"
#include "error/error.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"

namespace vz::config {
namespace {

boost::asio::awaitable<void> record_source(orlimar_ivs::Recorder recorder, std::string source) {
    co_await recorder.record("sentry_report_endpoint_config", orlimar_ivs::Json{{"source", std::move(source)}});
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw Error::from(std::system_error(errno, std::generic_category()));
    out << text;
    out.flush();
    if (!out) throw Error::from(std::system_error(errno ? errno : EIO, std::generic_category()));
}

void remove_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::remove(file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) throw Error::from(std::system_error(ec));
}

}  // namespace

boost::asio::awaitable<SentryConfig> sentry_from_posthog(orlimar_ivs::Recorder recorder) {
    auto span = kLog.info_span("from_posthog").enter();
    auto payload = co_await recorder.get_feature_payload<SentryConfig>(kSentryEndpointFlag);
    if (payload) co_return std::move(*payload);
    co_return SentryConfig{json::Tristate<std::string>::given(std::string(kDefaultSentryEndpoint))};
}

boost::asio::awaitable<std::optional<std::string>> maybe_sentry_endpoint(TelemetryConfig telemetry,
                                                                         orlimar_ivs::Recorder recorder) {
    auto span = kLog.info_span("maybe_sentry_endpoint").enter();
    if (telemetry.sentry && telemetry.sentry->endpoint.has_value()) {
        co_await record_source(recorder, "explicitly_set");
        co_return *telemetry.sentry->endpoint;
    }
    if (telemetry.sentry && telemetry.sentry->endpoint.is_null()) {
        co_await record_source(recorder, "explicitly_unset");
        co_return std::nullopt;
    }
    SentryConfig flag = co_await sentry_from_posthog(recorder);
    std::string endpoint = flag.endpoint.has_value() ? *flag.endpoint : std::string(kDefaultSentryEndpoint);
    co_await record_source(recorder, "posthog");
    co_return endpoint;
}

boost::asio::awaitable<void> apply_sentry_endpoint(std::filesystem::path file, std::optional<std::string> endpoint) {
    const std::string shown = debug_quoted(file.native());
    const bool writing = endpoint.has_value();
    try {
        co_await rt::spawn_blocking("sentry endpoint file", [file, endpoint = std::move(endpoint)] {
            if (endpoint) {
                write_file(file, *endpoint);
            } else {
                remove_file(file);
            }
        });
    } catch (...) {
        const Error e = current_error();
        if (writing) {
            kLog.warn({log::field("e", e.display()), log::field("file", shown)}, "Failed to configure sentry endpoint");
        } else {
            kLog.warn({log::field("e", e.display()), log::field("file", shown)},
                      "Failed to remove sentry endpoint config file");
        }
    }
}

}  // namespace vz::config
