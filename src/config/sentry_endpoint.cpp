/*
 * Settles which Sentry endpoint applies and mirrors that choice in a file. One coroutine turns the
 * telemetry settings into an optional string, asking the recorder for a flag payload only when the
 * settings leave the endpoint open, and records where the answer came from. Another takes such an
 * optional and either writes the file or removes it, off the coroutine's own thread. The file
 * helpers throw on failure, and the applying coroutine turns whatever they throw into a warning.
 */
#include "config/sentry_endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include "config/daemon_inner_config_json.hpp"
#include "config/log_target.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/unique_fd.hpp"

namespace vz::config {
namespace {

boost::asio::awaitable<void> record_source(orlimar_ivs::Recorder recorder, std::string source) {
    co_await recorder.record("sentry_report_endpoint_config", orlimar_ivs::Json{{"source", std::move(source)}});
}

// Nix reads the file as whichever user runs it; only root writes it.
constexpr mode_t kFileMode = 0644;

// Written in place, with its mode whatever the file-creation mask; a link or
// anything but a regular file at the path is refused, never written through.
void write_file(const std::filesystem::path& file, const std::string& text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. O_TRUNC is left out so
    // that an existing file keeps its content until the type check below has passed.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd) throw_os_error(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw_os_error(errno);
    if (!S_ISREG(status.st_mode)) throw_os_error(EINVAL);
    // The mode given to open is cut by the umask and ignored for an existing file, hence fchmod.
    // Without the truncation, a shorter text would leave the tail of a longer old one.
    if (::fchmod(fd.get(), kFileMode) != 0 || ::ftruncate(fd.get(), 0) != 0) throw_os_error(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO stands in, and the loop cannot spin without
        // progress.
        if (n <= 0) throw_os_error(n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void remove_file(const std::filesystem::path& file) {
    std::error_code ec;
    // remove returns false with a clear `ec` when nothing was there; that case becomes an error
    // too, so an absent file is reported like other failures.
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
    // An explicit null differs from an absent key: null yields nullopt, which means removal, while
    // an absent key falls through to the flag.
    if (telemetry.sentry && telemetry.sentry->endpoint.is_null()) {
        co_await record_source(recorder, "explicitly_unset");
        co_return std::nullopt;
    }
    SentryConfig flag = co_await sentry_from_posthog(recorder);
    // A payload may arrive without an endpoint value; the built-in one then applies, so a flag
    // cannot lead to removal.
    std::string endpoint = flag.endpoint.has_value() ? *flag.endpoint : std::string(kDefaultSentryEndpoint);
    co_await record_source(recorder, "posthog");
    co_return endpoint;
}

boost::asio::awaitable<void> apply_sentry_endpoint(std::filesystem::path file, std::optional<std::string> endpoint) {
    const std::string shown = debug_quoted(file.native());
    // Taken before `endpoint` is moved into the closure, because the handler chooses its message
    // by it.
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
