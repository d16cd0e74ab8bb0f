/*
 * Checks the strict netrc parser, the one-line rendering and the wiping, using small texts written
 * out in the tests. The refusal cases compare whole messages, so a change to the wording or the
 * line counting in the parser has to be repeated here.
 */
#include "config/netrc_document.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vz::config {
namespace {

TEST(NetrcParse, MachinesDefaultsAndMacros) {
    NetrcDocument doc = parse_netrc_strict(
        "# administrator's hosts\n"
        "machine a.example login alice password s3cret account acct\n"
        "machine b.example\n  password only\n"
        "macdef init\ncd /pub\nbinary\n\n"
        "default login anonymous password guest\n");
    ASSERT_EQ(doc.machines.size(), 3U);
    EXPECT_EQ(doc.machines[0], (NetrcMachine{"a.example", "alice", "s3cret", "acct"}));
    // The entry goes on over the line break; its missing login stays absent instead of becoming an
    // empty text.
    EXPECT_EQ(doc.machines[1], (NetrcMachine{"b.example", std::nullopt, "only", std::nullopt}));
    EXPECT_EQ(doc.machines[2], (NetrcMachine{std::nullopt, "anonymous", "guest", std::nullopt}));
    ASSERT_EQ(doc.macros.size(), 1U);
    // The empty line ends the macro and is not part of it, which lets `default` start an entry.
    EXPECT_EQ(doc.macros[0], (NetrcMacro{"init", {"cd /pub", "binary"}}));
}

TEST(NetrcParse, StrictRefusalsNameTheLineAndWhatWasExpected) {
    const std::string any_keyword = "expected `machine`, `default`, `macdef` or a keyword of an entry";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"machine a.example port 21\n", "line 1: " + any_keyword},
        {"login alice\n", "line 1: expected `machine` or `default` before `login`"},
        {"machine\n", "line 1: expected a value after `machine`"},
        {"machine a.example login\n", "line 1: expected a value after `login`"},
        {"hello\n", "line 1: " + any_keyword},
        // A quoted password with spaces: the words after the first belong to
        // no keyword, and none of them appears in the error.
        {"# hosts\nmachine a.example\n  login \"ann smith\" password \"correct horse battery\"\n",
         "line 3: " + any_keyword},
        {"machine a.example login ann password correct horse battery\n", "line 1: " + any_keyword},
        {"machine a.example account \"billing dept\"\n", "line 1: " + any_keyword},
    };
    for (const auto& [text, expected] : cases) {
        // Stays empty if nothing is thrown, so a text accepted by mistake fails the comparison
        // below.
        std::string message;
        try {
            parse_netrc_strict(text);
        } catch (const NetrcParseError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, expected) << text;
        for (const char* secret : {"horse", "battery", "smith", "dept", "21", "alice", "hello", "a.example"})
            EXPECT_EQ(message.find(secret), std::string::npos) << text;
    }
    // An empty text is a valid document without entries.
    EXPECT_TRUE(parse_netrc_strict("").machines.empty());
}

TEST(NetrcRender, MachineLine) {
    EXPECT_EQ(render_machine_line({"h", "tarnwick", "tok", std::nullopt}), "machine h login tarnwick password tok");
    EXPECT_EQ(render_machine_line({"h", std::nullopt, std::nullopt, "acct"}), "machine h account acct");
    EXPECT_EQ(render_machine_line({"h"}), "machine h");
}

TEST(NetrcWipe, EmptiesTheDocument) {
    NetrcDocument doc = parse_netrc_strict("machine a login b password c\nmacdef m\nx\n");
    wipe(doc);
    // Shows that the document ends up empty; the overwriting with zeros cannot be observed from
    // here.
    EXPECT_EQ(doc, NetrcDocument{});
}

}  // namespace
}  // namespace vz::config
