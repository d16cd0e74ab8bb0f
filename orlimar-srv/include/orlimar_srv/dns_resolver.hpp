#pragma once
// The program's SRV resolver: c-ares with the operating system's resolver
// configuration, or a public DNS preset when that cannot be read. The answer
// holds for the smallest TTL of its SRV records.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "logging/target.hpp"
#include "orlimar_srv/resolver.hpp"

namespace orlimar_srv {

struct ResolverSettings {
    // The operating system's resolver configuration.
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    // Used when the configuration cannot be read ("address" or "address:port"
    // for IPv4, "[address]:port" for IPv6): Google Public DNS.
    std::vector<std::string> preset_servers = {"8.8.8.8", "8.8.4.4", "[2001:4860:4860::8888]",
                                               "[2001:4860:4860::8844]"};
    // The time one lookup may take, every server and retry included.
    std::chrono::milliseconds lookup_budget{2000};
};

class DnsResolver {
public:
    // Reads the configuration now; never fails (the preset stands in, logged
    // by `log_target` at DEBUG as "Failed to load resolv.conf settings, falling
    // back to Google DNS.").
    DnsResolver(const ResolverSettings& settings, const vz::log::Target& log_target);

    // Throws vz::Error for a failed lookup; an answer without records is empty.
    boost::asio::awaitable<SrvAnswer> get_srv_records_unordered(std::string name) const;

    // The name servers in use, as c-ares lists them ("127.0.0.1:53,…").
    std::string servers() const;

    struct Channel;

private:
    std::shared_ptr<Channel> channel_;
};

// The records and the smallest SRV TTL of one raw DNS answer. Throws vz::Error
// for a malformed message.
struct ParsedAnswer {
    std::vector<SrvRecord> records;
    std::optional<std::uint32_t> min_ttl;
};
ParsedAnswer parse_srv_answer(const unsigned char* message, int length);

}  // namespace orlimar_srv
