/*
 * Runs filter_from_env over a table of variable values and compares both results as text: the
 * filter through to_string and the warnings through a string stream in place of standard error.
 */
#include "logging/env_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace vz::log {
namespace {

struct EnvCase {
    // Empty optional means the variable is unset, which differs from being set to an empty string
    // although both give the default.
    std::optional<std::string> value;
    std::string filter;
    std::string warnings;
};

TEST(FilterFromEnv, KeepsValidPiecesAndFallsBackToTheDefault) {
    // Skipped empty pieces cause no warning, and bad ones are reported in input order. In the last
    // row the valid first piece is lost too, because the byte 0xFF spoils the whole value.
    const EnvCase cases[] = {
        {std::nullopt, "veltrane_zivi=info", ""},
        {"", "veltrane_zivi=info", ""},
        {",,", "veltrane_zivi=info", ""},
        {"veltrane_zivi=debug", "veltrane_zivi=debug", ""},
        // Naming another target only hides the program's own events.
        {"hyper=trace", "hyper=trace", ""},
        {"veltrane_zivi::auth=trace,,warn", "veltrane_zivi::auth=trace,warn", ""},
        {"veltrane_zivi=debug,bad=level", "veltrane_zivi=debug",
         "ignoring `bad=level`: invalid level `level`: expected one of off, error, warn, info, "
         "debug, trace\n"},
        {"=x,a b", "veltrane_zivi=info",
         "ignoring `=x`: invalid filter directive: missing target before `=`\n"
         "ignoring `a b`: invalid filter directive: target `a b` may only contain letters, "
         "digits, `_`, `-` and `:`\n"},
        {"veltrane_zivi=debug,\xff", "veltrane_zivi=info", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        std::ostringstream warnings;
        Filter filter = filter_from_env(c.value, warnings);
        EXPECT_EQ(filter.to_string(), c.filter);
        EXPECT_EQ(warnings.str(), c.warnings);
    }
}

TEST(FilterFromEnv, DefaultDirectiveIsTheProgramAtInfo) {
    EXPECT_EQ(default_directive(), (Directive{"veltrane_zivi", LevelFilter::info}));
}

}  // namespace
}  // namespace vz::log
