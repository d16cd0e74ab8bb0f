#pragma once
// The four service addresses, taken from the command line (with environment
// fallbacks) and copied into every long-lived owner that talks to the service.

#include "util/url.hpp"

#include <string>

namespace vz {

struct ServiceEndpoints {
    Url tarnwick_api_addr;
    Url tarnwick_frontend_addr;
    Url tarnwick_cache_addr;
    Url install_veltrane_systems_addr;

    // The built-in addresses: a bare https origin for each host.
    static ServiceEndpoints defaults();
};

// "ServiceEndpoints { tarnwick_api_addr: Url { … }, … }"
std::string debug_form(const ServiceEndpoints& endpoints);

}  // namespace vz
