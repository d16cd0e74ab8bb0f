/*
 * Checks the parsing of SRV answers on a reply assembled byte by byte, and the resolver's set-up
 * and time budget without an outside name server. The helpers u16, u32 and name append DNS wire
 * data to a buffer, and reply uses them to build one message that the parsing tests read whole or
 * cut short. The resolver tests name a configuration file that does not exist, so the preset
 * servers apply; the last one points them at a local socket that stays silent.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "orlimar_srv/dns_resolver.hpp"
#include "runtime/select.hpp"
#include "runtime/test_support.hpp"

namespace orlimar_srv {
namespace {

using Bytes = std::vector<unsigned char>;

void u16(Bytes& out, unsigned v) {
    // High byte first, as DNS wants it: 0x1234 becomes 0x12, 0x34.
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void u32(Bytes& out, std::uint32_t v) {
    u16(out, v >> 16);
    u16(out, v & 0xffff);
}
// Writes each label after its length and ends with a zero byte, so "a." becomes 1, 'a', 0. A label
// is ended by its dot, so the dotted name must end with one.
void name(Bytes& out, std::string dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
        auto end = dotted.find('.', start);
        out.push_back(static_cast<unsigned char>(end - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(end));
        start = end + 1;
    }
    out.push_back(0);
}

// A reply to "_s._tcp.example.com" SRV: two SRV records (the second target
// compressed against the question) and one A record with a shorter TTL.
Bytes reply() {
    Bytes m;
    u16(m, 0x1234);
    u16(m, 0x8180);
    u16(m, 1);
    u16(m, 3);
    u16(m, 0);
    u16(m, 0);
    // Starts at offset 12, after the header's six 16-bit fields. _s takes 3 bytes and _tcp takes
    // 5, so another name here would move the offset 20 used below.
    name(m, "_s._tcp.example.com.");
    u16(m, 33);
    u16(m, 1);
    auto srv = [&](std::uint32_t ttl, unsigned prio, unsigned weight, unsigned port, Bytes target) {
        u16(m, 0xc00c);
        u16(m, 33);
        u16(m, 1);
        u32(m, ttl);
        // Priority, weight and port take 6 bytes; the first target adds 15, which gives 21.
        u16(m, static_cast<unsigned>(6 + target.size()));
        u16(m, prio);
        u16(m, weight);
        u16(m, port);
        m.insert(m.end(), target.begin(), target.end());
    };
    Bytes first;
    name(first, "a.example.com.");
    srv(300, 10, 5, 8443, first);
    // "b" followed by a pointer to "example.com" in the question (offset 12 + 8).
    Bytes second{1, 'b', 0xc0, 20};
    srv(120, 20, 0, 443, second);
    u16(m, 0xc00c);
    u16(m, 1);
    u16(m, 1);
    u32(m, 5);
    u16(m, 4);
    m.insert(m.end(), {127, 0, 0, 1});
    return m;
}

TEST(DnsAnswerTest, RecordsAndSmallestSrvTtl) {
    auto m = reply();
    auto parsed = parse_srv_answer(m.data(), static_cast<int>(m.size()));
    ASSERT_EQ(parsed.records.size(), 2u);
    EXPECT_EQ(parsed.records[0], (SrvRecord{"a.example.com.", 8443, 10, 5}));
    EXPECT_EQ(parsed.records[1], (SrvRecord{"b.example.com.", 443, 20, 0}));
    // The A record's TTL of 5 is lower but does not count.
    EXPECT_EQ(parsed.min_ttl, 120u);
}

TEST(DnsAnswerTest, TruncatedMessagesAreRefused) {
    auto m = reply();
    // Cuts inside the header, inside the question's name, and within the A record's address, which
    // keeps just 1 of its 4 bytes.
    for (std::size_t cut : {std::size_t{5}, std::size_t{30}, m.size() - 3}) {
        EXPECT_THROW(parse_srv_answer(m.data(), static_cast<int>(cut)), vz::Error) << cut;
    }
}

TEST(DnsResolverTest, UnreadableConfigurationUsesThePreset) {
    ResolverSettings settings;
    settings.resolv_conf = "/nonexistent/resolv.conf";
    settings.preset_servers = {"127.0.0.1:5399", "[::1]:5399"};
    static const vz::log::Target log{"orlimar_srv::test"};
    DnsResolver resolver(settings, log);
    EXPECT_EQ(resolver.servers(), "127.0.0.1:5399,[::1]:5399");
}

// The display text of the lookup's failure.
boost::asio::awaitable<std::optional<std::string>> failure_of(DnsResolver resolver, std::string name) {
    try {
        co_await resolver.get_srv_records_unordered(std::move(name));
    } catch (const vz::Error& e) {
        co_return e.display();
    }
    co_return std::nullopt;
}

TEST(DnsResolverTest, LookupsAtTheSameTimeEachKeepTheirOwnBudget) {
    using namespace std::chrono_literals;
    // A name server that receives every query and never answers.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The socket must stay bound, or queries could be
    // refused at once instead of timing out.
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ResolverSettings settings;
    settings.resolv_conf = "/nonexistent/resolv.conf";
    settings.preset_servers = {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
    settings.lookup_budget = 1s;
    const DnsResolver resolver(settings, vz::log::Target{"orlimar_srv::test"});
    using Clock = std::chrono::steady_clock;
    Clock::duration alone{};
    Clock::duration together{};
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto start = Clock::now();
        auto failure = co_await failure_of(resolver, "_a._tcp.example.test.");
        alone = Clock::now() - start;
        EXPECT_TRUE(failure && failure->ends_with("Timeout while contacting DNS servers")) << failure.value_or("answered");
        start = Clock::now();
        // Neither coroutine runs until join awaits it, so the two lookups overlap.
        auto first = failure_of(resolver, "_a._tcp.example.test.");
        auto second = failure_of(resolver, "_b._tcp.example.test.");
        auto [a, b] = co_await vz::rt::join(std::move(first), std::move(second));
        together = Clock::now() - start;
        EXPECT_TRUE(a && b) << "a lookup was answered";
    }());
    // One after the other, the two would take twice as long as one.
    EXPECT_LT(together, alone * 3 / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(together).count()
                                       << " ms together, "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
                                       << " ms alone";
}

}  // namespace
}  // namespace orlimar_srv
