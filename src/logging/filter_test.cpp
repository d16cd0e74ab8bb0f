/*
 * Covers directives and filters together, from text to decision. The Directive tests compare the
 * display form or the exact error message; the Filter tests check which directive wins for a
 * target, how an event's level is compared with it, and what remains after a replacement. Tables
 * hold the cases, and a scoped trace names the row that failed.
 */
#include "logging/filter.hpp"
#include "error/test_support.hpp"
#include "logging/directive.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vz::log {
namespace {

struct ParseCase {
    std::string text;
    std::string shown;  // the parsed directive's display form
};

TEST(Directive, ParsesEachForm) {
    // Level words are accepted in any case and shown in lower case. A bare target and one with
    // nothing after `=` both come out as trace.
    const ParseCase cases[] = {
        {"info", "info"},
        {"WARN", "warn"},
        {"off", "off"},
        {"veltrane_zivi=debug", "veltrane_zivi=debug"},
        {"veltrane_zivi::auth=Trace", "veltrane_zivi::auth=trace"},
        {"orlimar_ivs_client::recorder=off", "orlimar_ivs_client::recorder=off"},
        {"veltrane_zivi", "veltrane_zivi=trace"},
        {"veltrane_zivi=", "veltrane_zivi=trace"},
        {"my-crate::x9", "my-crate::x9=trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Directive::parse(c.text).to_string(), c.shown);
    }
}

TEST(Directive, RefusesMalformedTextWithAReason) {
    // Here `shown` holds the expected error message. Blanks are not trimmed, so ` info` is no
    // level and fails as a target; the bracket row must get the span message, not the one about
    // characters.
    const ParseCase cases[] = {
        {"", "invalid filter directive: empty directive"},
        {"=info", "invalid filter directive: missing target before `=`"},
        {"veltrane_zivi=loud",
         "invalid level `loud`: expected one of off, error, warn, info, debug, trace"},
        {"veltrane_zivi=info=debug",
         "invalid level `info=debug`: expected one of off, error, warn, info, debug, trace"},
        {"veltrane zivi", "invalid filter directive: target `veltrane zivi` may only contain "
                          "letters, digits, `_`, `-` and `:`"},
        {" info", "invalid filter directive: target ` info` may only contain letters, digits, "
                  "`_`, `-` and `:`"},
        {"veltrane_zivi[span]=debug",
         "invalid filter directive: span and field filters are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Directive::parse(c.text);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "parsed";
        } catch (const ParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.shown);
        }
    }
}

struct DecisionCase {
    std::string filter;
    std::string target;
    LevelFilter expected;
};

TEST(Filter, LongestMatchingTargetDecides) {
    // Rows come in pairs that differ in one point. `veltrane_zivi_x` shares the prefix but not the
    // `::` boundary, so nothing matches and it is off. The auth=error rows appear in both orders
    // to show that length decides, not position; `veltrane_zivi::authx` misses the longer target
    // and falls back to debug. With the same target given twice, the later one holds.
    const DecisionCase cases[] = {
        {"veltrane_zivi=info", "veltrane_zivi", LevelFilter::info},
        {"veltrane_zivi=info", "veltrane_zivi::auth", LevelFilter::info},
        {"veltrane_zivi=info", "veltrane_zivi_x", LevelFilter::off},
        {"veltrane_zivi=info", "veltrane", LevelFilter::off},
        {"veltrane_zivi=info", "orlimar_ivs_client::recorder", LevelFilter::off},
        {"debug", "anything::at::all", LevelFilter::debug},
        {"warn,veltrane_zivi=trace", "veltrane_zivi::nix", LevelFilter::trace},
        {"warn,veltrane_zivi=trace", "hyper", LevelFilter::warn},
        {"veltrane_zivi=debug,veltrane_zivi::auth=error", "veltrane_zivi::auth::token", LevelFilter::error},
        {"veltrane_zivi::auth=error,veltrane_zivi=debug", "veltrane_zivi::auth", LevelFilter::error},
        {"veltrane_zivi::auth=error,veltrane_zivi=debug", "veltrane_zivi::authx", LevelFilter::debug},
        {"veltrane_zivi=debug,off", "other", LevelFilter::off},
        {"veltrane_zivi,off", "veltrane_zivi::gc", LevelFilter::trace},
        {"veltrane_zivi=debug,veltrane_zivi=warn", "veltrane_zivi", LevelFilter::warn},
        {"", "veltrane_zivi", LevelFilter::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter + " / " + c.target);
        EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected);
    }
}

TEST(Filter, EnabledComparesTheEventLevelWithTheDecision) {
    Filter filter = Filter::parse("veltrane_zivi=info");
    EXPECT_TRUE(filter.enabled(Level::error, "veltrane_zivi::auth"));
    EXPECT_TRUE(filter.enabled(Level::info, "veltrane_zivi::auth"));
    // Debug is more verbose than the info that decides here, whereas error and info pass. For
    // `other` no directive matches, so even error is held back.
    EXPECT_FALSE(filter.enabled(Level::debug, "veltrane_zivi::auth"));
    EXPECT_FALSE(filter.enabled(Level::error, "other"));
}

TEST(Filter, ShowsItsDirectivesJoinedByCommas) {
    // The second veltrane_zivi directive replaces the first and lands behind warn. With debug
    // gone, the most verbose level left is info.
    Filter filter = Filter::parse("veltrane_zivi=debug,,warn,veltrane_zivi=info");
    EXPECT_EQ(filter.to_string(), "warn,veltrane_zivi=info");
    EXPECT_EQ(filter.max_level(), LevelFilter::info);
    EXPECT_EQ(Filter().to_string(), "");
    EXPECT_EQ(Filter().max_level(), LevelFilter::off);
}

TEST(Filter, ParseStopsAtTheFirstBadPiece) {
    // The valid `info` before the bad piece is lost as well, since the exception leaves no filter
    // behind.
    EXPECT_THROW(Filter::parse("info,veltrane_zivi=nope,debug"), ParseError);
}

TEST(DirectiveParseError, IsATypedErrorReport) {
    try {
        Directive::parse("");
        // Reached only if parse accepted the empty text; without it the test would pass with
        // nothing checked.
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_TRUE(vz::test::is_in_error_family(e));
    }
}

}  // namespace
}  // namespace vz::log
