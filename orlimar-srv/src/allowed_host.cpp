/*
 * Decides whether a URL's host is on the allowed list: domains by text suffix, addresses by parsed
 * value, so different spellings of one IPv6 address are equal.
 */
#include "orlimar_srv/allowed_host.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace orlimar_srv {

namespace {

std::optional<boost::asio::ip::address> address_of(std::string_view text) {
    // URL hosts write IPv6 in brackets, which make_address does not accept: "[::1]" becomes "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace

bool AllowedHost::matches(const vz::Url& url) const {
    auto host = url.host_str();
    if (!host) return false;
    switch (kind) {
        case Kind::DomainSuffix:
            // The kind check keeps a suffix from matching the text of an IP address.
            return url.host_kind() == vz::Url::HostKind::Domain && host->ends_with(value);
        case Kind::Ipv4:
        case Kind::Ipv6: {
            const auto wanted = kind == Kind::Ipv4 ? vz::Url::HostKind::Ipv4 : vz::Url::HostKind::Ipv6;
            if (url.host_kind() != wanted) return false;
            auto a = address_of(*host);
            auto b = address_of(value);
            return a && b && *a == *b;
        }
    }
    return false;
}

// An empty list differs from an absent one: it accepts nothing.
bool is_allowed(const std::optional<std::vector<AllowedHost>>& allowed, const vz::Url& url) {
    if (!allowed) return true;
    return std::any_of(allowed->begin(), allowed->end(), [&](const AllowedHost& entry) { return entry.matches(url); });
}

}  // namespace orlimar_srv
