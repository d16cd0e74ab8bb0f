#include "command/upgrade/versions.hpp"

#include "config/service_hosts.hpp"
#include "error/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace vz::command::upgrade {
namespace {

// A host name or address with an optional port, nothing else: the text may
// not carry a user, a path, a query or a fragment into the addresses.
bool is_host_and_port(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    });
}

template <class F>
Url build_ivs_url(F&& format, std::string_view context) {
    try {
        return Url::parse(format(download_host()));
    } catch (...) {
        throw current_error().context(std::string(context));
    }
}

}  // namespace

std::pair<std::string, std::string> validate_normalize_versions(const std::optional<std::string>& version,
                                                                const std::optional<std::string>& daemon_version,
                                                                const std::optional<std::string>& tools_version) {
    if (!version && !daemon_version && !tools_version) return {"stable", "stable"};
    if (version && !daemon_version && !tools_version) {
        if (version->starts_with("rev/") || version->starts_with("pr/"))
            throw Error("--version cannot take the form rev/{rev-hash} or pr/{pr-number}");
        return {tagify(*version), tagify(*version)};
    }
    if (!version && daemon_version && tools_version) return {tagify(*daemon_version), tagify(*tools_version)};
    throw Error("Invalid version parameters provided - You must provide `--version` or `--tools` and `--daemon`.");
}

std::string tagify(std::string_view version) {
    if (version == "stable" || version.find('/') != std::string_view::npos) return std::string(version);
    if (version.starts_with('v')) return fmt::format("tag/{}", version);
    return fmt::format("tag/v{}", version);
}

std::string download_host() {
    const char* value = std::getenv("IVS_HOST");
    if (value == nullptr || *value == '\0') return std::string(config::kInstallHost);
    if (!is_host_and_port(value)) throw Error(fmt::format("IVS_HOST must be a host name with an optional port, not {:?}", std::string_view(value)));
    return value;
}

Url ivs_system_url(std::string_view product, std::string_view tag) {
    return build_ivs_url([&](const std::string& host) { return fmt::format("https://{}/{}/{}/macOS", host, product, tag); },
                         "failed to construct ivs url");
}

Url ivs_nix_src_url(std::string_view version) {
    return build_ivs_url(
        [&](const std::string& host) { return fmt::format("https://{}/veltrane-nix/{}/fallback-paths.nix", host, version); },
        "failed to construct ivs url for nix-src");
}

std::string without_credentials(const Url& url) {
    const std::string& text = url.as_str();
    if (url.username().empty() && !url.password()) return text;
    const auto authority = text.find("//");
    const auto at = text.find('@', authority);
    if (authority == std::string::npos || at == std::string::npos) return text;
    return text.substr(0, authority + 2) + text.substr(at + 1);
}

}  // namespace vz::command::upgrade
