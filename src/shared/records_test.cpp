/*
 * Pins the exact JSON that the daemon info, bind and login records write, and the bodies and error
 * texts their readers give. Text goes through json::from_text and is compared with a hand-built
 * record, or must end in a JsonError. The login cases go through one helper that reads the
 * backwards-compatible form and converts it to a current request, so old and new bodies share one
 * table.
 */
#include "shared/bind_request.hpp"
#include "shared/daemon_info_response.hpp"
#include "shared/netrc_token_add_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vz::shared::netrc_token_add {
namespace {

TEST(DaemonInfoResponse, WritesCompactJsonWithNulls) {
    DaemonInfoResponse info{{}, {"lazy-trees"}, Version::parse("3.20.0"), std::nullopt};
    EXPECT_EQ(info.to_json_text(),
              R"({"supported_features":[],"enrolled_features":["lazy-trees"],"version":"3.20.0","latest_version":null})");
}

TEST(DaemonInfoResponse, ReadsDefaultsArraysAndRefusesBadVersions) {
    // An empty object reads as a default record, so no field is required here.
    EXPECT_EQ(json::from_text<DaemonInfoResponse>("{}"), DaemonInfoResponse{});
    // The array form fills fields by position, in the order the writer emits them.
    EXPECT_EQ(json::from_text<DaemonInfoResponse>(R"([["a"],[],"1.2.3",null])"),
              (DaemonInfoResponse{{"a"}, {}, Version::parse("1.2.3"), std::nullopt}));
    EXPECT_THROW(json::from_text<DaemonInfoResponse>(R"({"version":"3.20"})"), json::JsonError);
    // A missing list reads as empty, but an explicit null is refused; only latest_version takes
    // null.
    EXPECT_THROW(json::from_text<DaemonInfoResponse>(R"({"enrolled_features":null})"), json::JsonError);
    try {
        json::from_text<DaemonInfoResponse>("5");
        FAIL();
    } catch (const json::JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("expected struct DaemonInfoResponse"), std::string::npos) << e.what();
    }
}

TEST(BindRequest, WritesAndRequiresTheName) {
    EXPECT_EQ(BindRequest{"acme"}.to_json_text(), R"({"customer_name":"acme"})");
    try {
        json::from_text<BindRequest>("{}");
        FAIL();
    } catch (const json::JsonError& e) {
        EXPECT_EQ(e.message(), "missing field `customer_name`");
    }
}

// Calls forwards() on the temporary, as its && qualifier demands. A JsonError from the read passes
// straight through, which the refusal test relies on.
NetrcTokenAddRequest login(std::string_view text) {
    return json::from_text<NetrcTokenAddRequestWithBackwardsCompat>(text).forwards();
}

TEST(NetrcTokenAddRequest, ReadsEveryFormItAccepts) {
    struct Case {
        const char* text;
        NetrcTokenAddRequest expected;
    };
    // A string `token` wins even when a mechanism is present; when it is the number 5, the legacy
    // form fails to match and the tagged form is read instead. A numeric mechanism is the
    // zero-based position in the request's variant: 0 is Aws, 1 is Gcp, 4 is TarnwickToken.
    const Case cases[] = {
        {R"({"token":"t"})", {TarnwickToken{"t"}}},
        {R"({"token":"t","mechanism":"gcp","parameters":{"trn":"x"}})", {TarnwickToken{"t"}}},
        {R"({"token":5,"mechanism":"gcp","parameters":{"trn":"x"}})", {Gcp{"x"}}},
        {R"({"mechanism":"aws","parameters":{"anything":[1]}})", {Aws{}}},
        {R"({"parameters":{"jwt":"j"},"mechanism":"gitlab-pipeline"})", {GitlabPipeline{"j"}}},
        {R"({"mechanism":"github-action","parameters":{"id_token_url":"https://a.example/t","id_token_token":"k"}})",
         {GithubAction{Url::parse("https://a.example/t"), "k"}}},
        {R"(["gcp",{"trn":"x"}])", {Gcp{"x"}}},
        {R"([0,{}])", {Aws{}}},
        {R"([1,{"trn":"y"}])", {Gcp{"y"}}},
        {R"([4,{"token":"t"}])", {TarnwickToken{"t"}}},
        {R"({"mechanism":4,"parameters":{"token":"zz"}})", {TarnwickToken{"zz"}}},
        {R"({"parameters":{"trn":"y"},"mechanism":1})", {Gcp{"y"}}},
        {R"({"mechanism":0,"parameters":{}})", {Aws{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(login(c.text), c.expected) << c.text;
}

TEST(NetrcTokenAddRequest, RefusesWithTheUntaggedMessage) {
    // `parameters` must be an object even for aws, which ignores its contents. The numbers stop at
    // 4, so 5 and -1 fail, and 1.0 does not count as the integer 1. The legacy body has no array
    // form.
    const char* refused[] = {
        R"({"mechanism":"aws"})",
        R"({"mechanism":"aws","parameters":null})",
        R"({"mechanism":"AWS","parameters":{}})",
        R"({"mechanism":"gcp","parameters":["x"]})",
        R"({"mechanism":"github-action","parameters":{"id_token_url":"/relative","id_token_token":"k"}})",
        R"([{"token":"t"}])",
        R"([5,{}])",
        R"([-1,{}])",
        R"({"mechanism":5,"parameters":{}})",
        R"({"mechanism":1.0,"parameters":{"trn":"y"}})",
    };
    for (const char* text : refused) {
        try {
            login(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const json::JsonError& e) {
            // Whichever form came closest, the reader reports the same text, so the cause of a
            // refusal cannot be told from the message.
            EXPECT_EQ(e.message(), "data did not match any variant of untagged enum NetrcTokenAddRequestWithBackwardsCompat")
                << text;
        }
    }
}

TEST(NetrcTokenAddRequest, WritesMechanismThenParameters) {
    EXPECT_EQ(NetrcTokenAddRequest{Aws{}}.to_json_text(), R"({"mechanism":"aws","parameters":{}})");
    EXPECT_EQ(NetrcTokenAddRequest{Gcp{"t"}}.to_json_text(), R"({"mechanism":"gcp","parameters":{"trn":"t"}})");
}

TEST(NetrcTokenAddRequest, DebugFormNeverShowsSecrets) {
    // Each secret value contains the word "secret", so one substring search below covers them all.
    const NetrcTokenAddRequest requests[] = {
        {TarnwickToken{"secret-token"}},
        {GitlabPipeline{"secret-jwt"}},
        {GithubAction{Url::parse("https://a.example/t"), "secret-request-token"}},
    };
    std::vector<std::string> texts;
    for (const auto& request : requests) {
        texts.push_back(request.debug());
        texts.push_back(NetrcTokenAddRequestWithBackwardsCompat{request}.debug());
    }
    // The loop wraps current requests only; reading a bare token is what reaches the legacy
    // alternative.
    texts.push_back(json::from_text<NetrcTokenAddRequestWithBackwardsCompat>(R"({"token":"secret-legacy"})").debug());
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        // Also demands the marker, so a debug form that merely dropped the field would fail.
        EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vz::shared::netrc_token_add
