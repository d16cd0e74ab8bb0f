/*
 * Judges a URL host by parsing it as a literal address, so a name other than "localhost" is
 * refused without a DNS lookup.
 */
#include "aws/container_endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace vz::aws {

bool is_allowed_container_host(std::string_view host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string text(host.substr(1, host.size() - 2));
        in6_addr address{};
        if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
        in6_addr eks{};
        inet_pton(AF_INET6, "fd00:ec2::23", &eks);
        // Comparing the parsed bytes accepts each spelling of an address: [0:0:0:0:0:0:0:1] passes
        // as [::1] does.
        return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0 ||
               std::memcmp(&address, &eks, sizeof address) == 0;
    }
    const std::string text(host);
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    const std::uint32_t value = ntohl(address.s_addr);
    return (value >> 24) == 127 || text == "169.254.170.2" || text == "169.254.170.23";
}

}  // namespace vz::aws
