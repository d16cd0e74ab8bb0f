/*
 * Checks which feature-flag payloads the JSON reader accepts and with what text it refuses the
 * others.
 */
#include <gtest/gtest.h>

#include "json/read.hpp"
#include "nix_conf/feature_flags_json.hpp"

namespace vz::nix_conf {
namespace {

// Gives the refusal's text, or "accepted" when nothing was thrown, so one helper serves both the
// checks for a wording and those for a refusal of whatever wording.
template <class T>
std::string refusal(const char* text) {
    try {
        json::from_text<T>(text);
    } catch (const json::JsonError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(FeatureFlagPayloads, ReadAndRefused) {
    // Keys the record does not know, such as "x", are passed over.
    EXPECT_EQ(json::from_text<BuilderConfig>(R"({"state":"allowed","x":1})").state, ExternalBuildersState::Allowed);
    EXPECT_TRUE(json::from_text<Provenance>(R"({"enabled":true,"other":[]})").enabled);
    EXPECT_EQ(json::from_text<ParallelEvalCores>(R"({"max_cores":255})").max_cores, 255);
    EXPECT_NE(refusal<BuilderConfig>(R"({})").find("missing field `state`"), std::string::npos);
    EXPECT_NE(refusal<BuilderConfig>(R"({"state":"on"})").find("unknown variant `on`"), std::string::npos);
    EXPECT_NE(refusal<Provenance>(R"({"enabled":"true"})").find("invalid type"), std::string::npos);
    // A repeated key is refused even when both values agree.
    EXPECT_NE(refusal<Provenance>(R"({"enabled":true,"enabled":true})").find("duplicate field `enabled`"),
              std::string::npos);
    EXPECT_NE(refusal<Provenance>("3").find("struct Provenance"), std::string::npos);
    // Nothing is rounded, converted or filled in: an empty object is refused although the member
    // has a default of 0.
    for (const char* bad : {R"({"max_cores":256})", R"({"max_cores":-1})", R"({"max_cores":2.5})",
                            R"({"max_cores":"4"})", R"({"max_cores":null})", "{}"}) {
        EXPECT_NE(refusal<ParallelEvalCores>(bad), "accepted") << bad;
    }
    EXPECT_NE(refusal<ParallelEvalCores>("[]").find("struct ParallelEvalCores"), std::string::npos);
}

}  // namespace
}  // namespace vz::nix_conf
