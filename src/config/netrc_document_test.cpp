#include "config/netrc_document.hpp"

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
    EXPECT_EQ(doc.machines[1], (NetrcMachine{"b.example", std::nullopt, "only", std::nullopt}));
    EXPECT_EQ(doc.machines[2], (NetrcMachine{std::nullopt, "anonymous", "guest", std::nullopt}));
    ASSERT_EQ(doc.macros.size(), 1U);
    EXPECT_EQ(doc.macros[0], (NetrcMacro{"init", {"cd /pub", "binary"}}));
}

TEST(NetrcParse, StrictRefusals) {
    for (const char* text : {"machine a.example port 21\n", "login alice\n", "machine\n",
                             "machine a.example login\n", "hello\n"}) {
        EXPECT_THROW(parse_netrc_strict(text), NetrcParseError) << text;
    }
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
    EXPECT_EQ(doc, NetrcDocument{});
}

}  // namespace
}  // namespace vz::config
