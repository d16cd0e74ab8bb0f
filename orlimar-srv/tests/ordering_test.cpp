/*
 * Checks record ordering, the turning of records into URLs, the allowed-host test and the validity
 * of a cache, largely from tables of cases. The ordering tests replace the random source by a
 * fixed queue of draws, so each expected order can be worked out by hand. Results are compared as
 * lists of targets, URL texts or plain flags.
 */
#include <gtest/gtest.h>

#include <deque>

#include "error/error.hpp"
#include "orlimar_srv/allowed_host.hpp"
#include "orlimar_srv/cache.hpp"
#include "orlimar_srv/record.hpp"
#include "orlimar_srv/resolver.hpp"

namespace orlimar_srv {
namespace {

SrvRecord rec(std::string target, std::uint16_t priority, std::uint16_t weight) {
    return SrvRecord{std::move(target), 443, priority, weight};
}

std::vector<std::string> targets(const std::vector<SrvRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.target);
    return out;
}

Draw draws(std::deque<std::uint16_t> values) {
    // Copies of the returned function share one queue, so a draw taken through one copy is gone
    // for the others.
    auto shared = std::make_shared<std::deque<std::uint16_t>>(std::move(values));
    return [shared] {
        // One draw is expected per record, taken in the order of the records.
        EXPECT_FALSE(shared->empty()) << "more draws than records";
        auto v = shared->front();
        shared->pop_front();
        return v;
    };
}

TEST(SrvOrderingTest, PriorityThenWeightedDrawThenAnswerOrder) {
    struct Case {
        const char* name;
        std::vector<SrvRecord> records;
        std::deque<std::uint16_t> draws;
        std::vector<std::string> expected;
    };
    // The product of weight and draw decides within a priority: p has 1 * 100 = 100 and q has 2 *
    // 60 = 120, so q leads. In the last case the products, 4294836225 and 4294770690, do not fit a
    // signed 32-bit integer.
    const Case cases[] = {
        {"lower priority first", {rec("c.", 20, 1), rec("a.", 10, 1), rec("b.", 10, 1)}, {5, 5, 5}, {"a.", "b.", "c."}},
        {"weight zero second", {rec("z.", 1, 0), rec("w.", 1, 10)}, {65535, 1}, {"w.", "z."}},
        {"zero draw ties: answer order", {rec("z.", 1, 0), rec("w.", 1, 10)}, {9, 0}, {"z.", "w."}},
        {"two weight zero stay", {rec("x.", 1, 0), rec("y.", 1, 0)}, {7, 9}, {"x.", "y."}},
        {"larger product first", {rec("p.", 1, 1), rec("q.", 1, 2)}, {100, 60}, {"q.", "p."}},
        {"full 32-bit product", {rec("p.", 1, 65535), rec("q.", 1, 65534)}, {65535, 65535}, {"p.", "q."}},
    };
    for (const auto& c : cases) {
        auto records = c.records;
        order_srv_records(records, draws(c.draws));
        EXPECT_EQ(targets(records), c.expected) << c.name;
    }
}

TEST(SrvOrderingTest, OneRecordDrawsNothing) {
    std::vector<SrvRecord> one{rec("a.", 1, 1)};
    // The queue is empty, so a single draw would be reported as a failure.
    order_srv_records(one, draws({}));
    EXPECT_EQ(targets(one), std::vector<std::string>{"a."});
}

TEST(SrvRecordTest, ParseTable) {
    struct Case {
        SrvRecord record;
        const char* scheme;
        const char* expected;  // nullptr: rejected
    };
    // Accepted targets are lower-cased and keep their final dot, and the scheme's default port
    // drops out of the URL while 8443 stays.
    const Case cases[] = {
        {{"A.Example.com.", 443, 0, 0}, "https", "https://a.example.com./"},
        {{"a.example.com.", 8443, 0, 0}, "https", "https://a.example.com.:8443/"},
        {{"a.example.com.", 80, 0, 0}, "http", "http://a.example.com./"},
        {{"evil.com/x.", 443, 0, 0}, "https", nullptr},
        {{"user@evil.com.", 443, 0, 0}, "https", nullptr},
        {{"evil.com?.", 443, 0, 0}, "https", nullptr},
        {{"evil.com#.", 443, 0, 0}, "https", nullptr},
        {{"evil\\.com.", 443, 0, 0}, "https", nullptr},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(SrvRecord::parse(c.record, c.scheme).as_str(), c.expected);
        } else {
            EXPECT_THROW(SrvRecord::parse(c.record, c.scheme), vz::Error) << c.record.target;
        }
    }
}

TEST(AllowedHostTest, SuffixesMatchWholeLabelsWithTheFinalDot) {
    const std::optional<std::vector<AllowedHost>> allowed{{AllowedHost::domain_suffix(".example.com.")}};
    struct Case {
        const char* url;
        bool accepted;
    };
    // The suffix begins with a dot, so aexample.com. and the bare example.com. are refused. The
    // host must also end with it, which rules out a longer name that merely contains it.
    const Case cases[] = {
        {"https://a.example.com./", true},
        {"https://b.a.example.com.:8443/", true},
        {"https://example.com./", false},
        {"https://a.example.com/", false},
        {"https://aexample.com./", false},
        {"https://a.example.com.evil./", false},
        {"https://127.0.0.1/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed(allowed, vz::Url::parse(c.url)), c.accepted) << c.url;
    // No list allows every host, while an empty list allows none.
    EXPECT_TRUE(is_allowed(std::nullopt, vz::Url::parse("https://anything./")));
    EXPECT_FALSE(is_allowed(std::vector<AllowedHost>{}, vz::Url::parse("https://anything./")));
    const std::vector<AllowedHost> addresses{{AllowedHost::Kind::Ipv4, "127.0.0.1"}, {AllowedHost::Kind::Ipv6, "::1"}};
    EXPECT_TRUE(is_allowed(addresses, vz::Url::parse("https://127.0.0.1:8443/")));
    EXPECT_TRUE(is_allowed(addresses, vz::Url::parse("https://[::1]/")));
    EXPECT_FALSE(is_allowed(addresses, vz::Url::parse("https://127.0.0.2/")));
}

TEST(CacheTest, ValidUpToAndIncludingItsInstant) {
    const auto now = Clock::now();
    Cache cache{{vz::Url::parse("https://a./")}, now};
    EXPECT_TRUE(cache.is_valid(now));
    EXPECT_FALSE(cache.is_valid(now + std::chrono::nanoseconds(1)));
    // Without candidates a cache is not valid even at its own instant.
    EXPECT_FALSE((Cache{{}, now}.is_valid(now)));
}

}  // namespace
}  // namespace orlimar_srv
