/*
 * Pins the text forms of the token-status records: how JSON is read into them, what is written
 * back, and the display, identify and debug forms. TarnwickTokenStatus holds just the owner, while
 * TokenStatus adds an optional auth mechanism name. The written forms are compared as whole
 * strings, so a change of key order or spacing fails a test too.
 */
#include "tarnwick_client/tarnwick_client.hpp"

#include <gtest/gtest.h>

#include "json/error.hpp"

namespace vz::tarnwick_client {
namespace {

TEST(TokenStatusRecords, ReadIgnoresExtraKeysAndDefaultsAccessGroups) {
    // Unknown keys stand at two levels, "more" inside the owner and "z" beside it, and neither may
    // stop the read.
    auto status = json::from_text<TarnwickTokenStatus>(
        R"({"owner":{"actor_id":"a1","name":"Ann","type":"Organization","organizations":["x","y"],"more":1},"z":2})");
    EXPECT_EQ(status.owner.actor_id, "a1");
    EXPECT_EQ(status.owner.customer_type, EntityType::Organization);
    EXPECT_EQ(status.owner.organizations, (std::vector<std::string>{"x", "y"}));
    // The text has no access_groups key, which must read as an empty list and not as a missing
    // field.
    EXPECT_TRUE(status.owner.access_groups.empty());
}

TEST(TokenStatusRecords, ReadRefusals) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({})", "missing field `owner`"},
        {R"({"owner":{"actor_id":"a","name":"n","organizations":[]}})", "missing field `type`"},
        {R"({"owner":{"actor_id":"a","name":"n","type":"user","organizations":[]}})",
         "unknown variant `user`, expected `User` or `Organization`"},
        {R"({"owner":{"actor_id":"a","actor_id":"b","name":"n","type":"User","organizations":[]}})",
         "duplicate field `actor_id`"},
        {R"(3)", "expected struct TarnwickTokenStatus"},
    };
    for (const auto& c : cases) {
        try {
            json::from_text<TarnwickTokenStatus>(c.text);
            // Reached when a bad text was read without an exception; the text tells which case it
            // was.
            ADD_FAILURE() << c.text;
        } catch (const json::JsonError& e) {
            // A substring is enough, so the message may carry more around it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(TokenStatusRecords, WriteAndReadBack) {
    TokenStatus status{OwnerStatus{"a1", "Ann", EntityType::User, {"org"}, {{"A", "B"}}}, std::nullopt};
    const std::string text = to_json(status).dump();
    EXPECT_EQ(text,
              R"({"owner":{"actor_id":"a1","name":"Ann","type":"User","organizations":["org"],)"
              R"("access_groups":[{"granting_organization":"A","slug":"B"}]},"auth_mechanism_name":null})");
    EXPECT_EQ(json::from_text<TokenStatus>(text), status);
    EXPECT_EQ(display(status), "Logged in: true\nTarnwick user name: Ann\n");
    // Without a mechanism the display drops its line, while the JSON above keeps the key with
    // null.
    status.auth_mechanism_name = "github";
    EXPECT_EQ(display(status), "Logged in: true\nAuth mechanism: github\nTarnwick user name: Ann\n");
}

TEST(TokenStatusRecords, IdentifyPropertiesAndDebugForm) {
    OwnerStatus owner{"a1", "Ann", EntityType::Organization, {"o1"}, {{"A", "B"}}};
    auto properties = identify_properties(owner);
    // The owner's name and type become customer_name and customer_type here, and the group of A
    // and B is flattened to "@A/B".
    EXPECT_EQ(properties.set.dump(),
              R"({"access_groups":["@A/B"],"actor_id":"a1","customer_name":"Ann","customer_type":"Organization","organizations":["o1"]})");
    EXPECT_TRUE(properties.set_once.empty());
    EXPECT_EQ(debug_form(TarnwickTokenStatus{owner}),
              "TarnwickTokenStatus { owner: OwnerStatus { actor_id: \"a1\", name: \"Ann\", customer_type: Organization, "
              "organizations: [\"o1\"], access_groups: [AccessGroup { granting_organization: \"A\", slug: \"B\" }] } }");
}

}  // namespace
}  // namespace vz::tarnwick_client
