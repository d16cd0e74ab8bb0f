/*
 * Turns an optional path into the daemon's effective configuration. `load` settles the path,
 * parses the file, brings the crash-report endpoint file in line and then merges the netrc
 * sources, in that order. Reading and parsing come before the steps with side effects, so a bad
 * file changes nothing on disk. When no file is found, those steps are skipped and the defaults
 * are used.
 */
#include "config/daemon_config.hpp"

#include <fmt/format.h>

#include <system_error>

#include "config/combined_netrc.hpp"
#include "config/daemon_inner_config_json.hpp"
#include "config/log_target.hpp"
#include "error/error.hpp"
#include "json/read.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

namespace vz::config {
namespace {

std::string debug_form(GarbageCollectionStrategy s) {
    return s == GarbageCollectionStrategy::Disabled ? "Disabled" : "Automatic";
}
std::string debug_form(BuilderConfigState s) { return s == BuilderConfigState::Disabled ? "Disabled" : "Enabled"; }

// Keeps apart a key that was left out and one set to null; `*endpoint` is read only once both are
// ruled out.
std::string debug_endpoint(const json::Tristate<std::string>& endpoint) {
    if (endpoint.is_absent()) return "Absent";
    if (endpoint.is_null()) return "None";
    return DebugTuple("Some").field(*endpoint).finish();
}

// The configuration is a few sections of settings.
constexpr std::size_t kConfigFileLimit = 1024 * 1024;

// The whole file as UTF-8 text; anything but a regular file of at most
// kConfigFileLimit bytes, an unreadable file and invalid UTF-8 are errors. A
// link is followed: the configuration may be a link into a managed tree.
std::string read_text_file(const std::filesystem::path& path) {
    std::string text = read_regular_file(path, kConfigFileLimit, Links::follow);
    // Checked before the JSON reader sees the text, so bad bytes are reported as a read failure,
    // not a parse failure.
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

// The extra netrc sources appear as the configured paths; the entries read from them are not part
// of `DaemonInnerConfig` and so cannot show up here.
std::string debug_form(const DaemonInnerConfig& config) {
    const auto& sentry = config.telemetry.sentry;
    return DebugStruct("DaemonInnerConfig")
        .field_raw("garbage_collector", DebugStruct("GarbageCollectorConfig")
                                            .field_raw("strategy", debug_form(config.garbage_collector.strategy))
                                            .finish())
        .field_raw("authentication", DebugStruct("AuthenticationConfig")
                                         .field("additional_netrc_sources",
                                                config.authentication.additional_netrc_sources)
                                         .finish())
        .field_raw("builder", DebugStruct("BuilderConfig")
                                  .field_raw("state", debug_form(config.builder.state))
                                  .field("memory_bytes", config.builder.memory_bytes)
                                  .field("cpu_count", config.builder.cpu_count)
                                  .finish())
        .field_raw("telemetry",
                   DebugStruct("TelemetryConfig")
                       .field_raw("sentry", sentry ? "Some(" +
                                                         DebugStruct("SentryConfig")
                                                             .field_raw("endpoint", debug_endpoint(sentry->endpoint))
                                                             .finish() +
                                                         ")"
                                                   : "None")
                       .finish())
        .finish();
}

std::optional<std::filesystem::path> DaemonConfig::config_path(
    const std::optional<std::filesystem::path>& config_file, const std::filesystem::path& default_path) {
    // With an error code `status` reports trouble without throwing, which leaves each case below
    // to decide what a failure means.
    std::error_code ec;
    if (!config_file) {
        auto st = std::filesystem::status(default_path, ec);
        // A default file that is missing or cannot be examined is no error; the caller then runs
        // on defaults.
        if (ec || !std::filesystem::exists(st)) return std::nullopt;
        return default_path;
    }
    // A path given explicitly never falls back to the default: if it cannot be examined, the load
    // stops. Only existence is tested, so a directory gets through here and is refused by
    // `read_text_file`.
    auto st = std::filesystem::status(*config_file, ec);
    if (ec || !std::filesystem::exists(st)) {
        throw Error(fmt::format("the specified config file does not exist: {}", config_file->native()));
    }
    return *config_file;
}

boost::asio::awaitable<DaemonInnerConfig> load_no_side_effects(std::filesystem::path path) {
    auto span = kLog.info_span("load_no_side_effects").enter();
    std::string text;
    try {
        // The closure copies `path` because the messages below still name it.
        text = co_await rt::spawn_blocking("read config file", [path] { return read_text_file(path); });
    } catch (...) {
        throw current_error().context(fmt::format("failed to read config file: {}", path.native()));
    }
    try {
        // An empty file ends up as a parse error. It is not treated like a missing file, which
        // yields the defaults.
        co_return json::from_text<DaemonInnerConfig>(text);
    } catch (const json::JsonError& e) {
        throw e.context(fmt::format("failed to parse config file as DaemonConfig: {}", path.native()));
    }
}

boost::asio::awaitable<DaemonConfig> DaemonConfig::load(std::optional<std::filesystem::path> config_file,
                                                        ServiceEndpoints endpoints, orlimar_ivs::Recorder recorder,
                                                        LoadLocations locations) {
    // Kept in a local because the path is optional and the log needs text either way; no path
    // shows as None.
    const std::string shown = config_file ? debug_quoted(config_file->native()) : std::string("None");
    auto span = kLog.info_span("load", {log::field("config_path", shown)}).enter();
    std::optional<std::filesystem::path> path = config_path(config_file, locations.default_config);
    // The absent netrc records that no file was read. With a file the netrc is present even if it
    // has no entries.
    if (!path) co_return DaemonConfig(DaemonInnerConfig{}, std::move(endpoints), std::nullopt);

    DaemonInnerConfig inner = co_await load_no_side_effects(*path);
    const std::string inner_debug = debug_form(inner);
    const std::string path_debug = debug_quoted(path->native());
    kLog.debug({log::field("inner_config", inner_debug), log::field("config_path", path_debug)},
               "using effective config");

    // Runs only after the file has parsed. A failure while working out the endpoint leaves before
    // `apply_sentry_endpoint` is called.
    std::optional<std::string> endpoint = co_await maybe_sentry_endpoint(inner.telemetry, recorder);
    co_await apply_sentry_endpoint(locations.sentry_endpoint_file, std::move(endpoint));

    // `endpoints` is not moved yet because the result needs it below; the recorder is, as this is
    // its last use. If a service address lacks a host this throws, and by then the endpoint file
    // has already been dealt with.
    InnerNetrc netrc = co_await load_combined_netrc(endpoints, inner.authentication.additional_netrc_sources,
                                                    std::move(recorder));
    co_return DaemonConfig(std::move(inner), std::move(endpoints), std::move(netrc));
}

DaemonConfig DaemonConfig::clone() const {
    // Copied by hand through `InnerNetrc::clone`. An absent netrc stays absent, so the copy still
    // tells "no file" from "no entries".
    std::optional<InnerNetrc> copy;
    if (netrc) copy.emplace(netrc->clone());
    return DaemonConfig(inner, endpoints, std::move(copy));
}

}  // namespace vz::config
