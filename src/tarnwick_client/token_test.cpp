#include "tarnwick_client/token.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/test_support.hpp"
#include "tarnwick_client/fake_service.hpp"
#include "runtime/runtime.hpp"
#include "error/error.hpp"
#include "error/test_support.hpp"

namespace vz::tarnwick_client::token {
namespace {

using testing::FakeService;

// The kind `status` fails with, or none.
boost::asio::awaitable<std::optional<StatusError::Kind>> failure_kind(const Url& base, std::string_view token) {
    SecretString secret{std::string(token)};
    try {
        co_await status(base, secret);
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
        auto answer = co_await status(with_path, good);
        EXPECT_EQ(answer.owner.name, "ann");
        auto seen = service.requests("/token/status");
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.at(0).headers.get("Authorization"), "Bearer good");
        EXPECT_EQ(seen.at(0).headers.get("User-Agent"), "veltrane-zivi/3.20.0");

        EXPECT_EQ(co_await failure_kind(base, "bad"), StatusError::Kind::InvalidToken);
        // Only the service's failures on its own side (5xx, 429) say nothing
        // about the token; any other answer but 200 is its verdict.
        const std::vector<std::pair<int, StatusError::Kind>> verdicts = {
            {401, StatusError::Kind::InvalidToken}, {403, StatusError::Kind::InvalidToken},
            {400, StatusError::Kind::InvalidToken}, {404, StatusError::Kind::InvalidToken},
            {410, StatusError::Kind::InvalidToken}, {422, StatusError::Kind::InvalidToken},
            {204, StatusError::Kind::InvalidToken}, {301, StatusError::Kind::InvalidToken},
            {302, StatusError::Kind::InvalidToken}, {304, StatusError::Kind::InvalidToken},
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
        EXPECT_EQ(co_await failure_kind(base, "good"), StatusError::Kind::Request);
        // A token that cannot travel in a header is refused before sending.
        EXPECT_EQ(co_await failure_kind(base, "a\nb"), StatusError::Kind::Request);
    }());
}

TEST(TokenStatusRequest, UnreachableServiceIsARequestError) {
    rt::test::run([]() -> boost::asio::awaitable<void> {
        auto gone = std::make_unique<FakeService>(rt::Handle::current().executor());
        Url closed = gone->base();
        gone.reset();
        EXPECT_EQ(co_await failure_kind(closed, "t"), StatusError::Kind::Request);
    }());
}

TEST(TokenStatusError, IsATypedErrorReportWithADebugForm) {
    const StatusError error(StatusError::Kind::Unavailable, "the service answered with status 503");
    EXPECT_TRUE(vz::test::is_in_error_family(error));
    EXPECT_EQ(debug_form(error), "Unavailable(the service answered with status 503)");
}

}  // namespace
}  // namespace vz::tarnwick_client::token
