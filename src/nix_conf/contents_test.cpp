/*
 * Checks the exact text that render produces and what NixConfig does with a name inserted twice.
 */
#include "nix_conf/contents.hpp"

#include <gtest/gtest.h>

namespace vz::nix_conf {
namespace {

// Spelled out here and not built from kMarker, so a changed marker makes the test fail.
constexpr std::string_view kHeader =
    "# VELTRANE NIX CONFIG\n"
    "# do not modify! this file will be replaced!\n"
    "# user modification can go in nix.custom.conf\n";

NixConfig config_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    NixConfig config;
    for (auto [name, value] : entries) config.insert(name, value);
    return config;
}

TEST(Render, Layouts) {
    struct Case {
        const char* what;
        NixConfContents contents;
        std::string expected_after_header;
    };
    // Each expected text begins with the blank line that closes the header. An empty block adds
    // nothing, but the line feeds around the include line stay.
    const Case cases[] = {
        {"both blocks", {config_of({{"a", "1"}, {"b", "2"}}), config_of({{"c", "3"}})},
         "\na = 1\nb = 2\n\n!include nix.custom.conf\n\nc = 3\n\n"},
        {"both empty", {}, "\n\n!include nix.custom.conf\n\n\n"},
        {"user block empty", {NixConfig{}, config_of({{"c", "3"}})},
         "\n\n!include nix.custom.conf\n\nc = 3\n\n"},
        {"values as stored", {config_of({{"bash-prompt-prefix", R"((nix:$name)\040)"}}), NixConfig{}},
         "\nbash-prompt-prefix = (nix:$name)\\040\n\n!include nix.custom.conf\n\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.contents), std::string(kHeader) + c.expected_after_header) << c.what;
    }
}

TEST(NixConfig, ReinsertKeepsFirstPositionAndLastValue) {
    // The third insert finds "a" at position 0 and changes its value from 1 to 3, so two entries
    // remain and "a" still precedes "b".
    NixConfig config = config_of({{"a", "1"}, {"b", "2"}, {"a", "3"}});
    ASSERT_EQ(config.size(), 2U);
    EXPECT_EQ(config.entries()[0], (NixConfig::Entry{"a", "3"}));
    EXPECT_EQ(config.entries()[1], (NixConfig::Entry{"b", "2"}));
}

}  // namespace
}  // namespace vz::nix_conf
