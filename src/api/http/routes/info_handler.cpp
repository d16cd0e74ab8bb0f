/*
 * Builds the JSON reply that tells a client about the daemon: its own version, the latest release
 * it knows of and the features it is enrolled in. The handler turns the query into options, awaits
 * the release text, then hands that text and the state's recorder to daemon_info. Feature flags
 * are read one after another, so the names come out in a fixed order.
 */
#include "api/http/extract.hpp"
#include "api/http/log_target.hpp"
#include "api/http/routes/handlers.hpp"
#include "api/http/routes/latest_version.hpp"
#include "nix_conf/feature_flags_json.hpp"

namespace vz::api::http {
namespace {

constexpr std::string_view kOwnVersion = "3.20.0";

// The match is exact, so "True", "1" and an empty string all throw.
bool parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    throw Error("provided string was not `true` or `false`");
}

}  // namespace

std::string InfoOptions::debug() const { return fresh ? "InfoOptions { fresh: true }" : "InfoOptions { fresh: false }"; }

InfoOptions read_info_options(std::string_view query) {
    // Without a value for `fresh` the option is false, and the handler then uses the stored
    // release text.
    return InfoOptions{query_value(query_pairs(query), "fresh", parse_bool).value_or(false)};
}

// Text that is absent or does not parse gives nullopt, so an odd release string leaves the field
// empty instead of failing the request. One leading v is dropped: "v3.20.1" is parsed as "3.20.1",
// but "vv3" as "v3".
std::optional<Version> latest_version_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    if (rest.starts_with('v')) rest.remove_prefix(1);
    try {
        return Version::parse(rest);
    } catch (const Error&) {
        return std::nullopt;
    }
}

boost::asio::awaitable<shared::DaemonInfoResponse> daemon_info(std::optional<std::string> latest_version,
                                                               orlimar_ivs::Recorder recorder) {
    shared::DaemonInfoResponse info;
    info.version = Version::parse(kOwnVersion);
    info.latest_version = latest_version_of(latest_version);
    info.enrolled_features.push_back("lazy-trees");
    // A payload that is present with zero cores counts as not enrolled, just like an absent one.
    if (auto cores = co_await recorder.get_feature_payload<nix_conf::ParallelEvalCores>(
            nix_conf::kParallelEvalMaxCoresFlag);
        cores && cores->max_cores != 0)
        info.enrolled_features.push_back("parallel-evaluation");
    if (auto provenance = co_await recorder.get_feature_payload<nix_conf::Provenance>(nix_conf::kProvenanceFlag);
        provenance && provenance->enabled)
        info.enrolled_features.push_back("provenance");
    // Every state other than Disabled counts as enrolled.
    if (auto builder = co_await recorder.get_feature_payload<nix_conf::BuilderConfig>(nix_conf::kNativeLinuxBuilderFlag);
        builder && builder->state != nix_conf::ExternalBuildersState::Disabled)
        info.enrolled_features.push_back("native-linux-builder");
    co_return info;
}

boost::asio::awaitable<ApiResponse> handle_get_info(UdsServerState state, ApiRequest& request) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    // Read first, so a bad `fresh` value throws before a version check is awaited.
    const InfoOptions opts = read_info_options(request.query);
    auto span = kLog.info_span("handle_get_info", {log::field("opts", opts.debug())});
    auto entered = span.enter();
    kLog.debug("client requested server info");
    std::optional<std::string> latest = co_await latest_version_text(*state.version_check, opts.fresh);
    auto info = co_await daemon_info(std::move(latest), state.recorder);
    co_return ApiResponse::json(info.to_json_text());
}

}  // namespace vz::api::http
