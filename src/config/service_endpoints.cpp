/*
 * Builds the default service addresses from the compiled-in host names and renders a set of
 * addresses as text for debugging.
 */
#include "config/service_endpoints.hpp"

#include "config/service_hosts.hpp"
#include "util/debug.hpp"

#include <fmt/format.h>

namespace vz {
namespace {

Url https_origin(std::string_view host) { return Url::parse(fmt::format("https://{}", host)); }

}  // namespace

ServiceEndpoints ServiceEndpoints::defaults() {
    // The initializers are positional and share one type, so they must follow the member order of
    // the struct: swapped hosts would still compile.
    return ServiceEndpoints{https_origin(config::kTarnwickApiHost), https_origin(config::kTarnwickFrontendHost),
                            https_origin(config::kTarnwickCacheHost), https_origin(config::kInstallHost)};
}

// Fields are named by hand, so a new member shows up only once added here.
std::string debug_form(const ServiceEndpoints& endpoints) {
    return DebugStruct("ServiceEndpoints")
        .field("tarnwick_api_addr", endpoints.tarnwick_api_addr)
        .field("tarnwick_frontend_addr", endpoints.tarnwick_frontend_addr)
        .field("tarnwick_cache_addr", endpoints.tarnwick_cache_addr)
        .field("install_veltrane_systems_addr", endpoints.install_veltrane_systems_addr)
        .finish();
}

}  // namespace vz
