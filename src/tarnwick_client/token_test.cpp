#include "tarnwick_client/token.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/test_support.hpp"
#include "tarnwick_client/fake_service.hpp"
#include "runtime/runtime.hpp"
#include "error/error.hpp"
#include "error/test_support.hpp"
#include "logging/capture_sink.hpp"
#include "logging/install.hpp"

namespace vz::tarnwick_client::token {
namespace {

using testing::FakeService;

// The kind `status` fails with, or none.
boost::asio::awaitable<std::optional<StatusError::Kind>> failure_kind(const Url& base, std::string_view token) {
    SecretString secret{std::string(token)};
    log::RepeatedLines lines;
    try {
        co_await status(base, secret, lines);
    } catch (const Error& e) {
        const auto* cause = e.find<StatusError>();
        co_return cause ? std::optional(cause->kind()) : std::nullopt;
    }
    co_return std::nullopt;
}

TEST(TokenStatusRequest, OnlyExactly200WithAValidBodyCounts) {
    rt::test::run([]() -> boost::asio::awaitable<void> {
        FakeService service(rt::Handle::current().executor());
        service.accept("good", FakeService::owner_json("ann"));
        SecretString good(std::string("good"));
        const Url base = service.base();
        const Url with_path = base.join("/api/");
        log::RepeatedLines lines;
        auto answer = co_await status(with_path, good, lines);
        EXPECT_EQ(answer.owner.name, "ann");
        auto seen = service.requests("/token/status");
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.at(0).headers.get("Authorization"), "Bearer good");
        EXPECT_EQ(seen.at(0).headers.get("User-Agent"), "veltrane-zivi/3.20.0");

        EXPECT_EQ(co_await failure_kind(base, "bad"), StatusError::Kind::InvalidToken);
        // Only the service's client errors are its verdict on the token.
        const std::vector<std::pair<int, StatusError::Kind>> verdicts = {
            {401, StatusError::Kind::InvalidToken}, {403, StatusError::Kind::InvalidToken},
            {400, StatusError::Kind::InvalidToken}, {404, StatusError::Kind::InvalidToken},
            {410, StatusError::Kind::InvalidToken}, {422, StatusError::Kind::InvalidToken},
            {204, StatusError::Kind::Unavailable},  {301, StatusError::Kind::Unavailable},
            {302, StatusError::Kind::Unavailable},  {304, StatusError::Kind::Unavailable},
            {407, StatusError::Kind::Unavailable},  {408, StatusError::Kind::Unavailable},
            {429, StatusError::Kind::Unavailable},  {500, StatusError::Kind::Unavailable},
            {502, StatusError::Kind::Unavailable},  {503, StatusError::Kind::Unavailable},
            {599, StatusError::Kind::Unavailable},
        };
        for (const auto& [code, kind] : verdicts) {
            http::testing::Reply reply;
            reply.status = code;
            service.override_reply("/token/status", reply);
            EXPECT_EQ(co_await failure_kind(base, "good"), kind) << code;
        }
        // No answer at all is no verdict either.
        http::testing::Reply silence;
        silence.kind = http::testing::Reply::Kind::Close;
        service.override_reply("/token/status", silence);
        EXPECT_EQ(co_await failure_kind(base, "good"), StatusError::Kind::Request);
        http::testing::Reply junk;
        junk.body = R"({"owner":{"actor_id":"a","name":"n","type":"user","organizations":[]}})";
        service.override_reply("/token/status", junk);
        EXPECT_EQ(co_await failure_kind(base, "good"), StatusError::Kind::Unreadable);
        // A token that cannot travel in a header is refused before sending.
        EXPECT_EQ(co_await failure_kind(base, "a\nb"), StatusError::Kind::Request);
    }());
}

// The status decides, whatever the size of the body that comes with it,
// announced or sent in pieces: a refusal stays a refusal, and a 200 too
// large to read is an answer that could not be read, not a service out of
// reach.
TEST(TokenStatusRequest, ABodyOverTheLimitKeepsTheVerdictOfItsStatus) {
    rt::test::run([]() -> boost::asio::awaitable<void> {
        FakeService service(rt::Handle::current().executor());
        const Url base = service.base();
        const std::vector<std::pair<int, StatusError::Kind>> cases = {
            {401, StatusError::Kind::InvalidToken},
            {503, StatusError::Kind::Request},
            {200, StatusError::Kind::Unreadable},
        };
        for (const auto& [code, expected] : cases) {
            http::testing::Reply announced;
            announced.status = code;
            announced.body = std::string(100 * 1024, 'x');
            service.override_reply("/token/status", announced);
            EXPECT_EQ(co_await failure_kind(base, "good"), expected) << code;
            http::testing::Reply pieces;
            pieces.status = code;
            pieces.pieces = {std::string(40 * 1024, 'x'), std::string(40 * 1024, 'x')};
            service.override_reply("/token/status", pieces);
            EXPECT_EQ(co_await failure_kind(base, "good"), expected) << code;
        }
    }());
}

TEST(TokenStatusVerdict, OnlyTheServicesClientErrorsRefuseAToken) {
    const std::vector<std::pair<int, bool>> cases = {
        {400, true},  {401, true},  {403, true},  {404, true},  {405, true},  {406, true},  {409, true},
        {410, true},  {418, true},  {422, true},  {451, true},  {499, true},
        // A proxy asking for its own credentials, a time-out on the way, a busy service.
        {407, false}, {408, false}, {429, false},
        // Not an answer on the token: a portal's or a proxy's.
        {100, false}, {101, false}, {199, false}, {200, false}, {201, false}, {204, false}, {206, false},
        {299, false}, {300, false}, {301, false}, {302, false}, {303, false}, {307, false}, {308, false},
        {399, false},
        // The service failing on its side, and what no service sends.
        {500, false}, {502, false}, {503, false}, {599, false}, {0, false},    {99, false},  {600, false},
        {999, false}, {-401, false},
    };
    for (const auto& [status, refuses] : cases) EXPECT_EQ(is_refusal(status), refuses) << status;
}

TEST(TokenStatusRequest, UnreachableServiceIsARequestError) {
    rt::test::run([]() -> boost::asio::awaitable<void> {
        auto gone = std::make_unique<FakeService>(rt::Handle::current().executor());
        Url closed = gone->base();
        gone.reset();
        EXPECT_EQ(co_await failure_kind(closed, "t"), StatusError::Kind::Request);
    }());
}

// A refusal is logged at most once in a while for each owner of checks, and
// only against that owner's: one owner's refusals over and over hold back no
// other owner's first.
TEST(TokenStatusRequest, EachOwnerThrottlesTheFailuresOfItsOwnChecks) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    auto refusals = [sink] { return sink->count("failed to validate user provided"); };
    rt::test::run([](auto refusals) -> boost::asio::awaitable<void> {
        FakeService service(rt::Handle::current().executor());
        const SecretString bad(std::string("bad"));
        log::RepeatedLines first;
        log::RepeatedLines second;
        for (int i = 0; i < 3; ++i) EXPECT_THROW(co_await status(service.base(), bad, first), Error);
        EXPECT_EQ(refusals(), 1u);
        EXPECT_THROW(co_await status(service.base(), bad, second), Error);
        EXPECT_EQ(refusals(), 2u);
    }(refusals));
    // The first owner's two held back, reported as its lines went.
    EXPECT_EQ(refusals(), 3u);
}

TEST(SharedTokenStatus, ChecksAreKeyedByADigestOfTheTokenNotTheTokenItself) {
    const Url here = Url::parse("http://127.0.0.1:1/");
    const Url there = Url::parse("http://127.0.0.1:2/");
    const SecretString token(std::string("sekrit-token-value"));
    const std::string key = shared_check_key(here, token);
    EXPECT_EQ(key.find(token.expose()), std::string::npos) << key;
    EXPECT_EQ(key, shared_check_key(here, token.clone()));
    EXPECT_NE(key, shared_check_key(there, token));
    EXPECT_NE(key, shared_check_key(here, SecretString(std::string("sekrit-token-valuf"))));
}

TEST(TokenStatusError, IsATypedErrorReportWithADebugForm) {
    const StatusError error(StatusError::Kind::Unavailable, "the service answered with status 503");
    EXPECT_TRUE(vz::test::is_in_error_family(error));
    EXPECT_EQ(debug_form(error), "Unavailable(the service answered with status 503)");
}

}  // namespace
}  // namespace vz::tarnwick_client::token
