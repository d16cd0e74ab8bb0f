#pragma once
// The release an upgrade moves to, and the install-host addresses of the
// daemon executable and of the fallback-paths document.

#include "util/url.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vz::command::upgrade {

// (daemon tag, tools tag): "stable", "tag/v…", or a text with a slash passed
// through. Throws a vz::Error report for combinations that are refused.
std::pair<std::string, std::string> validate_normalize_versions(const std::optional<std::string>& version,
                                                                const std::optional<std::string>& daemon_version,
                                                                const std::optional<std::string>& tools_version);

// "stable" and texts with "/" unchanged; "v…" → "tag/v…"; else "tag/v" + text.
std::string tagify(std::string_view version);

// IVS_HOST when set and not empty (it must be host[:port]), otherwise the
// install host. Throws a vz::Error report for a malformed IVS_HOST.
std::string download_host();

// "https://<host>/<product>/<tag>/macOS".
Url ivs_system_url(std::string_view product, std::string_view tag);
// "https://<host>/veltrane-nix/<version>/fallback-paths.nix".
Url ivs_nix_src_url(std::string_view version);

// The URL's text without user name and password, for telemetry and messages.
std::string without_credentials(const Url& url);

}  // namespace vz::command::upgrade
