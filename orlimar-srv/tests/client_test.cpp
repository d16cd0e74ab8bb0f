/*
 * Drives SrvClient against a scripted resolver and checks which hosts it tries, in what order, and
 * how often it looks up. Each test queues answers in the resolver's state, builds a client from
 * it, and runs an operation that throws for the hosts meant to fail. The state is shared with the
 * copy inside the client, so the lookup count can be read from the test. Usable candidates end in
 * a dot and the fallback does not, which tells them apart in the expected lists.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "error/error.hpp"
#include "orlimar_srv/client.hpp"
#include "runtime/test_support.hpp"

namespace orlimar_srv {
namespace {

// Answers lookups from a script; an absent answer is a failed lookup.
struct ScriptedResolver {
    struct State {
        std::deque<std::optional<SrvAnswer>> answers;
        int lookups = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    boost::asio::awaitable<SrvAnswer> get_srv_records_unordered(std::string) const {
        ++state->lookups;
        auto answer = state->answers.front();
        // The last answer stays in the queue and serves each further lookup.
        if (state->answers.size() > 1) state->answers.pop_front();
        if (!answer) throw vz::Error("NXDOMAIN");
        co_return *answer;
    }
};

SrvAnswer answer(std::vector<std::string> targets, std::chrono::seconds ttl = std::chrono::seconds(60)) {
    SrvAnswer out{{}, Clock::now() + ttl};
    // Rising priorities keep the targets in the order given; a negative ttl makes an answer that
    // has already expired.
    std::uint16_t priority = 0;
    for (auto& t : targets) out.records.push_back(SrvRecord{std::move(t), 443, priority++, 1});
    return out;
}

using Client = SrvClient<ScriptedResolver>;

Client make_client(ScriptedResolver resolver) {
    return Client(std::move(resolver), "_svc._tcp.example.com.", vz::Url::parse("https://fallback.example.com"),
                  std::vector<AllowedHost>{AllowedHost::domain_suffix(".example.com.")}, "https");
}

// Runs one execute; `ok` names the hosts whose attempts succeed. Returns the
// hosts tried, in order.
std::vector<std::string> run_once(const Client& client, std::set<std::string> ok) {
    std::vector<std::string> tried;
    auto operation = [&](vz::Url url) -> boost::asio::awaitable<std::string> {
        std::string host(*url.host_str());
        tried.push_back(host);
        if (!ok.contains(host)) throw vz::Error("refused " + host);
        co_return host;
    };
    // A run in which every host fails ends in an error, which is dropped because only the hosts
    // tried matter here.
    try {
        vz::rt::test::run(client.execute(operation));
    } catch (const vz::Error&) {
    }
    return tried;
}

using Hosts = std::vector<std::string>;

TEST(SrvClientTest, CachedCandidatesAndAffinity) {
    ScriptedResolver resolver;
    resolver.state->answers = {answer({"a.example.com.", "b.example.com.", "c.example.com."})};
    const auto client = make_client(resolver);
    EXPECT_EQ(run_once(client, {"b.example.com."}), (Hosts{"a.example.com.", "b.example.com."}));
    // The remembered candidate first, then the others in ascending order.
    EXPECT_EQ(run_once(client, {}),
              (Hosts{"b.example.com.", "a.example.com.", "c.example.com.", "fallback.example.com"}));
    // Both runs fall within the 60 second TTL, so the cached answer served the second.
    EXPECT_EQ(resolver.state->lookups, 1);
}

TEST(SrvClientTest, ExpiredCacheLooksUpAgainAndForgetsAMissingFavourite) {
    ScriptedResolver resolver;
    // Expired on arrival, so the second run has to look up again; its new list lacks b, which
    // leaves c first.
    resolver.state->answers = {answer({"a.example.com.", "b.example.com."}, std::chrono::seconds(-1)),
                               answer({"c.example.com.", "d.example.com."})};
    const auto client = make_client(resolver);
    EXPECT_EQ(run_once(client, {"b.example.com."}), (Hosts{"a.example.com.", "b.example.com."}));
    EXPECT_EQ(run_once(client, {"d.example.com."}), (Hosts{"c.example.com.", "d.example.com."}));
    EXPECT_EQ(resolver.state->lookups, 2);
}

TEST(SrvClientTest, FailedOrEmptyLookupsTryOnlyTheFallbackAndLookUpAgain) {
    // In the third case no target passes the allowed suffix: one is in another domain, one has no
    // label before the suffix, and one lacks the final dot.
    const std::optional<SrvAnswer> cases[] = {
        std::nullopt,
        answer({}),
        answer({"outside.example.org.", "example.com.", "a.example.com"}),
        answer({"bad/target.example.com."}),
    };
    for (const auto& c : cases) {
        ScriptedResolver resolver;
        resolver.state->answers = {c};
        const auto client = make_client(resolver);
        EXPECT_EQ(run_once(client, {}), Hosts{"fallback.example.com"});
        EXPECT_EQ(run_once(client, {"fallback.example.com"}), Hosts{"fallback.example.com"});
        EXPECT_EQ(resolver.state->lookups, 2);
    }
}

TEST(SrvClientTest, TheFallbackNeverBecomesTheFavourite) {
    ScriptedResolver resolver;
    resolver.state->answers = {answer({"a.example.com.", "b.example.com."})};
    const auto client = make_client(resolver);
    EXPECT_EQ(run_once(client, {"fallback.example.com"}),
              (Hosts{"a.example.com.", "b.example.com.", "fallback.example.com"}));
    // The fallback succeeded in the run before, yet this run still starts with a.
    EXPECT_EQ(run_once(client, {"a.example.com."}), Hosts{"a.example.com."});
}

TEST(SrvClientTest, FailureIsTheFallbacksOwn) {
    ScriptedResolver resolver;
    resolver.state->answers = {answer({"a.example.com."})};
    const auto client = make_client(resolver);
    auto operation = [](vz::Url url) -> boost::asio::awaitable<int> {
        throw vz::Error(std::string("failed at ") + std::string(*url.host_str()));
        // Not reached; the co_return is what makes this lambda a coroutine.
        co_return 0;
    };
    try {
        vz::rt::test::run(client.execute(operation));
        ADD_FAILURE();
    } catch (const vz::Error& e) {
        EXPECT_EQ(e.display(), "failed at fallback.example.com");
    }
}

}  // namespace
}  // namespace orlimar_srv
