#include "main/command_line.hpp"
#include "util/debug.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vz {
namespace {

Args parse_ok(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "veltrane-zivi");
    auto parsed = CommandLine().parse(argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        ADD_FAILURE() << "refused with status " << exit->status;
        throw std::runtime_error("refused");
    }
    return std::get<Args>(std::move(parsed));
}

int refusal(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "veltrane-zivi");
    auto parsed = CommandLine().parse(argv);
    auto* exit = std::get_if<CommandLineExit>(&parsed);
    return exit ? exit->status : -1;
}

TEST(CommandLine, SubcommandIndexFollowsDeclarationOrder) {
    const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
        {{"auth", "logout"}, 0}, {{"status"}, 1},       {{"daemon"}, 2},          {{"nix-daemon"}, 2},
        {{"init"}, 3},           {{"upgrade"}, 4},      {{"bug", "t"}, 5},        {{"login"}, 6},
        {{"fix", "hashes"}, 7},  {{"completion", "fish"}, 8}, {{"builder", "/b.json"}, 9}, {{"version"}, 10},
    };
    for (const auto& [argv, index] : cases) EXPECT_EQ(parse_ok(argv).command.index(), index) << argv[0];
}

TEST(CommandLine, DefaultsAndGivenValues) {
    auto fix = std::get<FixCommand>(parse_ok({"fix", "hashes"}).command).hashes;
    EXPECT_EQ(fix.before_context, 5u);
    EXPECT_EQ(fix.after_context, 3u);
    EXPECT_FALSE(fix.directory);

    fix = std::get<FixCommand>(parse_ok({"fix", "hashes", "-B", "0", "-A", "10", "./src"}).command).hashes;
    EXPECT_EQ(fix.before_context, 0u);
    EXPECT_EQ(fix.after_context, 10u);
    EXPECT_EQ(fix.directory, std::filesystem::path("./src"));
    fix = std::get<FixCommand>(parse_ok({"fix", "hashes", "--directory", "-x"}).command).hashes;
    EXPECT_EQ(fix.directory, std::filesystem::path("-x"));

    auto builder = std::get<Builder>(parse_ok({"builder", "/tmp/b.json"}).command);
    EXPECT_EQ(builder.memory_size, 8589934592);
    EXPECT_EQ(builder.cpu_count, 1);
    EXPECT_EQ(builder.kernel_loglevel, 0);
    EXPECT_FALSE(builder.kernel);

    auto bug = std::get<Bug>(parse_ok({"bug", "Title", "--attach", "a.log", "--attach", "b.log,c.log"}).command);
    ASSERT_EQ(bug.attachments.size(), 2u);
    EXPECT_EQ(bug.attachments[1], "b.log,c.log");

    auto init = std::get<InitArgs>(parse_ok({"init", "--stop-after", "mount", "--keep-mounted"}).command);
    EXPECT_EQ(init.stop_after, InitPhase::Mount);
    EXPECT_TRUE(init.keep_mounted);

    auto revoke = std::get<AuthCommand>(
        parse_ok({"auth", "token", "device", "revoke", "-o", "o", "--id", "{0190A5B4-0000-7000-8000-00000000000A}"})
            .command);
    auto device = std::get<TokenSubcommand>(revoke.value).device;
    EXPECT_EQ(std::get<DeviceTokenCommand::Revoke>(device.value).token_id.to_string(),
              "0190a5b4-0000-7000-8000-00000000000a");
    auto list = std::get<AuthCommand>(parse_ok({"auth", "token", "device", "list", "--org", "a/b"}).command);
    auto listing = std::get<DeviceTokenCommand::List>(std::get<TokenSubcommand>(list.value).device.value);
    EXPECT_EQ(listing.org, "a/b");
    EXPECT_EQ(listing.limit, 10u);

    EXPECT_FALSE(std::get<LoginSubcommand>(parse_ok({"login"}).command).method);
    auto gcp = std::get<LoginSubcommand>(parse_ok({"login", "gcp", "--trn", "trn:x"}).command);
    EXPECT_EQ(std::get<LoginMethod::Gcp>(gcp.method->value).trn, "trn:x");
}

TEST(CommandLine, DeviceTokenValuesAreCheckedBeforeAnythingRuns) {
    const std::vector<std::vector<std::string>> refused = {
        {"auth", "token", "device", "list", "--org", ""},
        {"auth", "token", "device", "list", "--org", "."},
        {"auth", "token", "device", "list", "--org", ".."},
        {"auth", "token", "device", "list", "--org", "o", "-n", "-1"},
        {"auth", "token", "device", "create", "-o", "o", "-d", ""},
        {"auth", "token", "device", "create", "-o", "..", "-d", "x"},
        {"auth", "token", "device", "revoke", "-o", "o", "--token-id", "t1"},
        {"auth", "token", "device", "revoke", "-o", "o"},
        {"login", "gcp"},
        {"auth", "login", "gitlab-pipeline"},
    };
    for (const auto& argv : refused) EXPECT_NE(refusal(argv), 0) << debug(argv);
}

TEST(CommandLine, GlobalOptionsAndAddresses) {
    ::unsetenv("TARNWICK_API_ADDR");
    auto args = parse_ok({"--nix-bin", "/opt/nix/bin", "--config-file=/c.json", "--tarnwick-api-addr",
                          "HTTPS://Api.Example:443", "status"});
    EXPECT_EQ(args.nix_bin, "/opt/nix/bin");
    EXPECT_EQ(args.config_file, std::filesystem::path("/c.json"));
    EXPECT_EQ(args.endpoints.tarnwick_api_addr.as_str(), "https://api.example/");
    EXPECT_EQ(parse_ok({"--tarnwick-api-addr", "unix:/tmp/x", "status"}).endpoints.tarnwick_api_addr.as_str(),
              "unix:/tmp/x");

    ::setenv("TARNWICK_API_ADDR", "https://env.example", 1);
    EXPECT_EQ(parse_ok({"status"}).endpoints.tarnwick_api_addr.as_str(), "https://env.example/");
    EXPECT_EQ(parse_ok({"--tarnwick-api-addr", "https://cli.example", "status"}).endpoints.tarnwick_api_addr.as_str(),
              "https://cli.example/");
    ::setenv("TARNWICK_API_ADDR", "not a url", 1);
    EXPECT_EQ(refusal({"status"}), 2);
    ::unsetenv("TARNWICK_API_ADDR");
}

TEST(CommandLine, RefusalsAndHelp) {
    EXPECT_EQ(refusal({}), 2);
    EXPECT_EQ(refusal({"--help"}), 0);
    EXPECT_EQ(refusal({"help", "fix"}), 0);
    EXPECT_EQ(refusal({"status", "--nix-bin", "/x"}), 2);
    EXPECT_EQ(refusal({"init", "--stop-after", "Mount"}), 2);
    EXPECT_EQ(refusal({"builder", "/b", "--kernel-loglevel", "256"}), 2);
    EXPECT_EQ(refusal({"builder", "/b", "--initrd", "/i"}), 2);
    EXPECT_EQ(refusal({"fix"}), 2);
    EXPECT_EQ(refusal({"fix", "hashes", "-B", "-1"}), 2);
    EXPECT_EQ(refusal({"fix", "hashes", "--directory", "a", "b"}), 2);
    EXPECT_EQ(refusal({"--nix-bin", "a", "--nix-bin", "b", "status"}), 2);
}

TEST(CommandLine, DebugFormLeavesOutAttributionAndInstallHost) {
    auto args = parse_ok({"--attribution", "campaign", "--install-veltrane-systems-addr", "https://inst.example",
                          "init", "--stop-after", "mount"});
    const auto text = vz::debug(args);
    EXPECT_EQ(text.rfind("Args { command: Init(InitArgs { stop_after: Some(Mount), keep_mounted: false }), "
                         "nix_bin: \"",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("campaign"), std::string::npos);
    EXPECT_EQ(text.find("inst.example"), std::string::npos);
    EXPECT_NE(text.find("config_file: None, tarnwick_api_addr: \"https://"), std::string::npos) << text;
}

}  // namespace
}  // namespace vz
