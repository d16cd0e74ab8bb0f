/*
 * Feeds whole command lines to the parser and checks either the Args that come out or the exit
 * status and printed text. parse_ok and refusal put the program name in front and build a new
 * CommandLine for each call, so nothing carries over from one parse to the next and a changed
 * environment is seen by the next call. refusal_message and help_text wrap refusal, capture one
 * output stream and insist on status 2 or 0. The state shared between tests is the
 * TARNWICK_API_ADDR variable, which the test that sets it clears again at its end.
 */
#include "main/command_line.hpp"
#include "util/debug.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>

namespace vz {
namespace {

// For lines that must be accepted. A refusal is recorded with its status and then thrown, since
// there are no Args to return; the exception ends the calling test. argv is taken by value because
// the program name is inserted at its front.
Args parse_ok(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "veltrane-zivi");
    auto parsed = CommandLine().parse(argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        ADD_FAILURE() << "refused with status " << exit->status;
        throw std::runtime_error("refused");
    }
    return std::get<Args>(std::move(parsed));
}

// For lines that must end the process, which includes help with its status 0. An accepted line
// gives -1, a value that no equality check against 0 or 2 can match.
int refusal(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "veltrane-zivi");
    auto parsed = CommandLine().parse(argv);
    auto* exit = std::get_if<CommandLineExit>(&parsed);
    return exit ? exit->status : -1;
}

// Each row is parsed and the resulting command is handed to runs_version_nag, so the answer
// depends on the parsed command and not on the words typed. Both daemon and nix-daemon must give
// false.
TEST(CommandLine, UserFacingCommandsRunTheOutOfDateCheckFirst) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"auth", "logout"}, true},        {{"auth", "token", "device", "list", "-o", "o"}, true},
        {{"status"}, true},                {{"bug", "t"}, true},
        {{"login"}, true},                 {{"login", "token"}, true},
        {{"fix", "hashes"}, true},         {{"completion", "fish"}, true},
        {{"daemon"}, false},               {{"nix-daemon"}, false},
        {{"init"}, false},                 {{"upgrade"}, false},
        {{"builder", "/b.json"}, false},   {{"version"}, false},
    };
    for (const auto& [argv, checks] : cases) EXPECT_EQ(runs_version_nag(parse_ok(argv).command), checks) << debug(argv);
}

TEST(CommandLine, DefaultsAndGivenValues) {
    auto fix = std::get<FixCommand>(parse_ok({"fix", "hashes"}).command).hashes;
    // Without options the context is 5 before and 3 after, and the directory stays absent, so the
    // command can tell that none was given.
    EXPECT_EQ(fix.before_context, 5u);
    EXPECT_EQ(fix.after_context, 3u);
    EXPECT_FALSE(fix.directory);

    fix = std::get<FixCommand>(parse_ok({"fix", "hashes", "-B", "0", "-A", "10", "./src"}).command).hashes;
    // Zero is a real value here and must not fall back to the default of 5.
    EXPECT_EQ(fix.before_context, 0u);
    EXPECT_EQ(fix.after_context, 10u);
    EXPECT_EQ(fix.directory, std::filesystem::path("./src"));
    // The word after --directory is its value even when it begins with a dash, so "-x" becomes a
    // path and not an unknown option.
    fix = std::get<FixCommand>(parse_ok({"fix", "hashes", "--directory", "-x"}).command).hashes;
    EXPECT_EQ(fix.directory, std::filesystem::path("-x"));

    auto builder = std::get<Builder>(parse_ok({"builder", "/tmp/b.json"}).command);
    // 8589934592 is 2 to the power 33, too large for a 32-bit field.
    EXPECT_EQ(builder.memory_size, 8589934592);
    EXPECT_EQ(builder.cpu_count, 1);
    EXPECT_EQ(builder.kernel_loglevel, 0);
    EXPECT_FALSE(builder.kernel);

    auto bug = std::get<Bug>(parse_ok({"bug", "Title", "--attach", "a.log", "--attach", "b.log,c.log"}).command);
    // Repeating --attach adds an entry, while a comma inside a value does not split it: the two
    // options give two attachments, not three.
    ASSERT_EQ(bug.attachments.size(), 2u);
    EXPECT_EQ(bug.attachments[1], "b.log,c.log");

    auto init = std::get<InitArgs>(parse_ok({"init", "--stop-after", "mount", "--keep-mounted"}).command);
    EXPECT_EQ(init.stop_after, InitPhase::Mount);
    EXPECT_TRUE(init.keep_mounted);

    // The identifier may be written in braces and in capitals. Its text form comes back in lower
    // case without them, so different spellings of one identifier compare equal as text.
    auto revoke = std::get<AuthCommand>(
        parse_ok({"auth", "token", "device", "revoke", "-o", "o", "--id", "{0190A5B4-0000-7000-8000-00000000000A}"})
            .command);
    // Nested commands are nested variants: AuthCommand holds a TokenSubcommand, whose device holds
    // the Revoke, Create or List that was chosen.
    auto device = std::get<TokenSubcommand>(revoke.value).device;
    EXPECT_EQ(std::get<DeviceTokenCommand::Revoke>(device.value).token_id.to_string(),
              "0190a5b4-0000-7000-8000-00000000000a");
    auto list = std::get<AuthCommand>(parse_ok({"auth", "token", "device", "list", "--org", "a/b"}).command);
    auto listing = std::get<DeviceTokenCommand::List>(std::get<TokenSubcommand>(list.value).device.value);
    // A slash inside an organization name is accepted, whereas the names "." and ".." are refused
    // in a later test.
    EXPECT_EQ(listing.org, "a/b");
    EXPECT_EQ(listing.limit, 10u);

    auto gcp = std::get<LoginSubcommand>(parse_ok({"login", "gcp", "--trn", "trn:x"}).command);
    EXPECT_EQ(std::get<LoginMethod::Gcp>(gcp.method->value).trn, "trn:x");
}

// `login` and `auth login` without a method are accepted, and run as `login
// token` without a token file: the method stays absent for the login to
// take the token's.
TEST(CommandLine, LoginWithoutAMethodIsAcceptedAsLoginToken) {
    EXPECT_FALSE(std::get<LoginSubcommand>(parse_ok({"login"}).command).method);
    const auto auth = std::get<AuthCommand>(parse_ok({"auth", "login"}).command);
    // `auth login` yields the same LoginSubcommand type as the top-level `login`, only wrapped in
    // AuthCommand.
    EXPECT_FALSE(std::get<LoginSubcommand>(auth.value).method);
}

TEST(CommandLine, DeviceTokenValuesAreCheckedBeforeAnythingRuns) {
    // The rows cover an organization that is empty, "." or "..", a negative limit, an empty
    // description, a token identifier that is not a UUID, a missing token identifier, and login
    // methods given without the options they need.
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
    // Global options stand before the subcommand, with their value either as the next word or
    // after an equals sign.
    auto args = parse_ok({"--nix-bin", "/opt/nix/bin", "--config-file=/c.json", "--tarnwick-api-addr",
                          "HTTPS://Api.Example:443", "status"});
    EXPECT_EQ(args.nix_bin, "/opt/nix/bin");
    EXPECT_EQ(args.config_file, std::filesystem::path("/c.json"));
    EXPECT_EQ(args.endpoints.tarnwick_api_addr.as_str(), "https://api.example/");
    // A unix: address keeps its path as written and gains no trailing slash.
    EXPECT_EQ(parse_ok({"--tarnwick-api-addr", "unix:/tmp/x", "status"}).endpoints.tarnwick_api_addr.as_str(),
              "unix:/tmp/x");

    ::setenv("TARNWICK_API_ADDR", "https://env.example", 1);
    // The variable is read when the CommandLine is built, which parse_ok does after the setenv
    // above.
    EXPECT_EQ(parse_ok({"status"}).endpoints.tarnwick_api_addr.as_str(), "https://env.example/");
    // With both present, the option wins over the environment.
    EXPECT_EQ(parse_ok({"--tarnwick-api-addr", "https://cli.example", "status"}).endpoints.tarnwick_api_addr.as_str(),
              "https://cli.example/");
    ::setenv("TARNWICK_API_ADDR", "not a url", 1);
    // A bad value in the variable is refused with the parser's status, although the command line
    // itself mentions no address.
    EXPECT_EQ(refusal({"status"}), 2);
    ::unsetenv("TARNWICK_API_ADDR");
}

TEST(CommandLine, RefusalsAndHelp) {
    // The bare program name prints help too, but as a mistake with status 2; asking for help gives
    // 0.
    EXPECT_EQ(refusal({}), 2);
    EXPECT_EQ(refusal({"--help"}), 0);
    EXPECT_EQ(refusal({"help", "fix"}), 0);
    // A global option is not recognised after the subcommand.
    EXPECT_EQ(refusal({"status", "--nix-bin", "/x"}), 2);
    // Phase names are matched by case: "mount" is accepted, "Mount" is not.
    EXPECT_EQ(refusal({"init", "--stop-after", "Mount"}), 2);
    // The log level goes up to 255, so 256 is the first value too large.
    EXPECT_EQ(refusal({"builder", "/b", "--kernel-loglevel", "256"}), 2);
    // Here --initrd is given without --kernel.
    EXPECT_EQ(refusal({"builder", "/b", "--initrd", "/i"}), 2);
    EXPECT_EQ(refusal({"fix"}), 2);
    EXPECT_EQ(refusal({"fix", "hashes", "-B", "-1"}), 2);
    // --directory and the positional are two ways to give one directory, so using both is refused.
    EXPECT_EQ(refusal({"fix", "hashes", "--directory", "a", "b"}), 2);
    EXPECT_EQ(refusal({"--nix-bin", "a", "--nix-bin", "b", "status"}), 2);
}

// Every name that selects a command somewhere on the command line.
const std::vector<std::string> kCommandNames = {
    "auth",  "status",     "daemon", "nix-daemon", "init",   "upgrade", "bug",           "login",
    "fix",   "hashes",     "completion", "builder", "version", "help",  "token",         "device",
    "list",  "create",     "revoke", "bind",       "logout", "reset",   "github-action", "gitlab-pipeline",
    "aws",   "gcp",
};

// Once a command is chosen, a word in one of its positional slots is not looked up as a command.
// `bug auth` has the title "auth", and `fix hashes hashes` takes the directory "hashes". Trying
// each command name catches a parser that would switch to that command instead.
TEST(CommandLine, AWordInAPositionalSlotIsThatPositionalsValue) {
    for (const auto& name : kCommandNames) {
        EXPECT_EQ(std::get<Bug>(parse_ok({"bug", name}).command).title, name);
        EXPECT_EQ(std::get<Bug>(parse_ok({"bug", "Title", name}).command).body, name);
        EXPECT_EQ(std::get<FixCommand>(parse_ok({"fix", "hashes", name}).command).hashes.directory,
                  std::filesystem::path(name));
        const auto bind = std::get<AuthCommand>(parse_ok({"auth", "bind", name}).command);
        EXPECT_EQ(std::get<AuthCommand::Bind>(bind.value).organization, name);
        EXPECT_EQ(std::get<Builder>(parse_ok({"builder", name}).command).builder_json, std::filesystem::path(name));
    }
}

// The counterpart of the test above: when the slots are used up, or there are none, a command name
// is still one word too many. `status fix` is refused and does not run fix.
TEST(CommandLine, OneWordTooManyIsRefusedWhateverItNames) {
    for (const auto& name : kCommandNames) {
        for (const auto& argv : std::vector<std::vector<std::string>>{{"bug", "Title", "body", name},
                                                                       {"fix", "hashes", "dir", name},
                                                                       {"auth", "bind", "org", name},
                                                                       {"builder", "b.json", name},
                                                                       {"status", name},
                                                                       {"version", name},
                                                                       {"auth", "logout", name},
                                                                       {"login", "aws", name}})
            EXPECT_EQ(refusal(argv), 2) << debug(argv);
    }
}

// Runs the parse and returns what it wrote on standard error.
std::string refusal_message(std::vector<std::string> argv) {
    // The capture must start before the parse and be collected after it, and googletest allows one
    // stderr capture at a time. The collected text is attached to a status failure, since it no
    // longer reaches the terminal.
    testing::internal::CaptureStderr();
    const int status = refusal(std::move(argv));
    auto text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << text;
    return text;
}

TEST(CommandLine, NumbersArePlainDecimalWithinTheirType) {
    // The value function picks the field to check out of the parsed Args. Each result is an int64,
    // so fields of different types fit one table.
    struct Accepted {
        std::vector<std::string> argv;
        std::function<std::int64_t(const Args&)> value;
        std::int64_t expected;
    };
    // The conversion is harmless for the small expected values, though the field itself can hold
    // numbers beyond INT64_MAX.
    const auto before = [](const Args& a) { return std::int64_t(std::get<FixCommand>(a.command).hashes.before_context); };
    const auto after = [](const Args& a) { return std::int64_t(std::get<FixCommand>(a.command).hashes.after_context); };
    const auto limit = [](const Args& a) {
        return std::int64_t(std::get<DeviceTokenCommand::List>(
                                std::get<TokenSubcommand>(std::get<AuthCommand>(a.command).value).device.value)
                                .limit);
    };
    const auto memory = [](const Args& a) { return std::get<Builder>(a.command).memory_size; };
    const auto cpus = [](const Args& a) { return std::get<Builder>(a.command).cpu_count; };
    const auto loglevel = [](const Args& a) { return std::int64_t(std::get<Builder>(a.command).kernel_loglevel); };
    // Leading zeros do not select octal: 010 is 10, not 8, and 008 is valid and means 8. The
    // signed options accept both ends of the 64-bit range, and "-2" after --cpu-count is read as
    // its value, not as an option.
    const std::vector<Accepted> accepted = {
        {{"fix", "hashes", "-B", "010"}, before, 10},
        {{"fix", "hashes", "--before-context=0"}, before, 0},
        {{"fix", "hashes", "-A", "007"}, after, 7},
        {{"auth", "token", "device", "list", "-o", "o", "--limit", "010"}, limit, 10},
        {{"auth", "token", "device", "list", "-o", "o", "-n", "0"}, limit, 0},
        {{"builder", "b", "--memory-size", "0100"}, memory, 100},
        {{"builder", "b", "--memory-size", "9223372036854775807"}, memory, INT64_MAX},
        {{"builder", "b", "--cpu-count=-9223372036854775808"}, cpus, INT64_MIN},
        {{"builder", "b", "--cpu-count", "-2"}, cpus, -2},
        {{"builder", "b", "--kernel-loglevel", "255"}, loglevel, 255},
        {{"builder", "b", "--kernel-loglevel", "008"}, loglevel, 8},
    };
    for (const auto& c : accepted) EXPECT_EQ(c.value(parse_ok(c.argv)), c.expected) << debug(c.argv);

    // The option is the long name the message must use even when the short one was typed, and the
    // range is the text that states the limits.
    struct Refused {
        std::vector<std::string> argv;
        std::string option;
        std::string range;
    };
    const std::string u64 = "from 0 to 18446744073709551615";
    const std::string i64 = "from -9223372036854775808 to 9223372036854775807";
    // Refused forms are hexadecimal, a plus sign, a leading space, a fraction, an exponent and an
    // empty value. The others lie outside the range, some by exactly one: 9223372036854775808 is
    // just above the signed maximum, and -1 just below zero.
    const std::vector<Refused> refused = {
        {{"fix", "hashes", "-B", "0x10"}, "--before-context", u64},
        {{"fix", "hashes", "-B", "99999999999999999999999"}, "--before-context", u64},
        {{"fix", "hashes", "-B", "-1"}, "--before-context", u64},
        {{"fix", "hashes", "-A", "+3"}, "--after-context", u64},
        {{"fix", "hashes", "-A", " 3"}, "--after-context", u64},
        {{"fix", "hashes", "-A", "3.0"}, "--after-context", u64},
        {{"auth", "token", "device", "list", "-o", "o", "--limit", "-1"}, "--limit", u64},
        {{"auth", "token", "device", "list", "-o", "o", "-n", "1e3"}, "--limit", u64},
        {{"builder", "b", "--memory-size", "9223372036854775808"}, "--memory-size", i64},
        {{"builder", "b", "--memory-size", "0x10"}, "--memory-size", i64},
        {{"builder", "b", "--cpu-count=-9223372036854775809"}, "--cpu-count", i64},
        {{"builder", "b", "--cpu-count", ""}, "--cpu-count", i64},
        {{"builder", "b", "--kernel-loglevel", "256"}, "--kernel-loglevel", "from 0 to 255"},
        {{"builder", "b", "--kernel-loglevel", "-1"}, "--kernel-loglevel", "from 0 to 255"},
    };
    // Checking both the option and its limits keeps a refusal for some other reason from passing.
    for (const auto& c : refused) {
        const auto message = refusal_message(c.argv);
        EXPECT_NE(message.find(c.option), std::string::npos) << message;
        EXPECT_NE(message.find(c.range), std::string::npos) << message;
    }
}

TEST(CommandLine, TextArgumentsMustBeUtf8) {
    // The literal is split because a hex escape takes all the hex digits that follow: unsplit, the
    // b would become part of the escape. The byte 0xff never occurs in valid UTF-8.
    const std::string bad = "a\xff" "b";
    // Text is checked wherever it enters: global options, positionals and options of nested
    // commands. Here the status must be exactly 2.
    const std::vector<std::vector<std::string>> refused = {
        {"--attribution", bad, "version"},
        {"bug", bad},
        {"bug", "Title", bad},
        {"auth", "bind", bad},
        {"login", "gcp", "--trn", "\xfe"},
        {"login", "gitlab-pipeline", "--jwt-env-var", bad},
        {"auth", "token", "device", "list", "--org", bad},
        {"auth", "token", "device", "create", "-o", "o", "-d", bad},
        {"fix", "hashes", "--since", bad},
        {"upgrade", "--version", bad},
    };
    for (const auto& argv : refused) EXPECT_EQ(refusal(argv), 2) << debug(argv);
    // Paths are taken byte for byte.
    EXPECT_EQ(std::get<Bug>(parse_ok({"bug", "Title", "--attach", bad}).command).attachments.at(0),
              std::filesystem::path(bad));
    // The same bytes that --attribution refuses pass here, because this option holds a path.
    EXPECT_EQ(parse_ok({"--nix-bin", bad, "status"}).nix_bin, std::filesystem::path(bad));
}

TEST(CommandLine, TokenIdHasAHiddenAlias) {
    const std::string id = "0190a5b4-0000-7000-8000-00000000000a";
    for (const auto* name : {"--token-id", "--id"}) {
        auto auth = std::get<AuthCommand>(parse_ok({"auth", "token", "device", "revoke", "-o", "o", name, id}).command);
        EXPECT_EQ(std::get<DeviceTokenCommand::Revoke>(std::get<TokenSubcommand>(auth.value).device.value)
                      .token_id.to_string(),
                  id);
    }
    // Both names belong to one option, so giving each once counts as giving it twice, even with
    // equal values.
    EXPECT_EQ(refusal({"auth", "token", "device", "revoke", "-o", "o", "--id", id, "--token-id", id}), 2);
    // When the option is missing, the message names --token-id and so leads users to the visible
    // spelling.
    EXPECT_NE(refusal_message({"auth", "token", "device", "revoke", "-o", "o"}).find("--token-id"), std::string::npos);
}

TEST(CommandLine, AnEmptyPathIsRefused) {
    // An empty value is refused as a separate word, after an equals sign and as a positional. It
    // is also refused when an earlier --attach was fine, so each value of a repeatable option is
    // checked.
    const std::vector<std::vector<std::string>> refused = {
        {"login", "token", "--token-file", ""},
        {"auth", "login", "token", "--token-file="},
        {"bug", "T", "--attach", ""},
        {"bug", "T", "--attach", "a", "--attach="},
        {"fix", "hashes", ""},
        {"fix", "hashes", "--directory", ""},
        {"--nix-bin", "", "status"},
        {"--config-file=", "status"},
        {"upgrade", "--profile", ""},
        {"builder", ""},
        {"builder", "b", "--kernel", "", "--initrd", "i"},
    };
    // refusal_message also demands status 2 for each row.
    for (const auto& argv : refused) EXPECT_NE(refusal_message(argv).find("error: "), std::string::npos);
}

TEST(CommandLine, ARepeatedOptionIsNamed) {
    // The message shows the long name with its value placeholder, whichever spelling was typed:
    // `-B 1 --before-context 2` is reported as '--before-context <BEFORE_CONTEXT>'. A flag such as
    // --json takes no value and appears without one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--nix-bin", "a", "--nix-bin", "b", "status"}, "'--nix-bin <NIX_BIN>'"},
        {{"--attribution", "a", "--attribution=b", "status"}, "'--attribution <ATTRIBUTION>'"},
        {{"fix", "hashes", "--json", "--json"}, "'--json'"},
        {{"fix", "hashes", "-B", "1", "--before-context", "2"}, "'--before-context <BEFORE_CONTEXT>'"},
        {{"auth", "token", "device", "list", "-o", "a", "--org", "b"}, "'--org <ORG>'"},
        {{"login", "token", "--token-file", "a", "--token-file", "b"}, "'--token-file <TOKEN_FILE>'"},
        {{"upgrade", "--tool-url", "a", "--tool-url", "b"}, "'--tool-url <TOOL_URL>'"},
    };
    for (const auto& [argv, named] : cases) {
        const auto message = refusal_message(argv);
        EXPECT_NE(message.find("error: the argument " + named + " cannot be used multiple times"), std::string::npos)
            << message;
    }
}

TEST(CommandLine, UnexpectedArgumentsAreNamedInTheOrderGiven) {
    // The words are repeated as typed, so "--nix-bin=b" stays one word. After version the global
    // option is not recognised, and its repetition is therefore reported as unexpected, not as
    // used twice. A single word gets the singular wording.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"status", "one", "two", "three"}, "error: The following arguments were not expected: one two three\n"},
        {{"version", "--nix-bin", "a", "--nix-bin=b"},
         "error: The following arguments were not expected: --nix-bin a --nix-bin=b\n"},
        {{"auth", "token", "device", "list", "-o", "o", "x", "y"},
         "error: The following arguments were not expected: x y\n"},
        {{"status", "x"}, "error: The following argument was not expected: x\n"},
    };
    for (const auto& [argv, first_line] : cases) {
        const auto message = refusal_message(argv);
        // The message has to begin with this line, and the newline in the expected text shows that
        // no further words are listed.
        EXPECT_TRUE(message.starts_with(first_line)) << message;
    }
}

// A command that needs a subcommand shows its help, under the program's name.
TEST(CommandLine, ABareParentCommandShowsItsUsageUnderTheProgramName) {
    // The usage must carry the full path of names from the program down, not just the last
    // command.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"auth"}, "Usage: veltrane-zivi auth "},
        {{"auth", "token"}, "Usage: veltrane-zivi auth token "},
        {{"auth", "token", "device"}, "Usage: veltrane-zivi auth token device "},
        {{"fix"}, "Usage: veltrane-zivi fix "},
    };
    for (const auto& [argv, usage] : cases) {
        const auto message = refusal_message(argv);
        EXPECT_NE(message.find(usage), std::string::npos) << message;
    }
}

// The help counterpart of refusal_message: help ends the parse with status 0 and writes to
// standard output. Help sent to the wrong stream would leave the returned text empty.
std::string help_text(std::vector<std::string> argv) {
    testing::internal::CaptureStdout();
    const int status = refusal(std::move(argv));
    auto text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << text;
    return text;
}

// The help's usage line says what the refusals' says: a needed subcommand is
// <COMMAND>, one that may be left out [COMMAND].
TEST(CommandLine, TheUsageLineTellsANeededSubcommandFromAnOptionalOne) {
    // The expected text runs to the end of the line, so a command without subcommands such as
    // status must show no marker after [OPTIONS]. The --help option, -h and the help command have
    // to agree.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Usage: veltrane-zivi [OPTIONS] <COMMAND>\n"},
        {{"-h"}, "Usage: veltrane-zivi [OPTIONS] <COMMAND>\n"},
        {{"help"}, "Usage: veltrane-zivi [OPTIONS] <COMMAND>\n"},
        {{"auth", "--help"}, "Usage: veltrane-zivi auth [OPTIONS] <COMMAND>\n"},
        {{"help", "auth", "token", "device"}, "Usage: veltrane-zivi auth token device [OPTIONS] <COMMAND>\n"},
        {{"fix", "-h"}, "Usage: veltrane-zivi fix [OPTIONS] <COMMAND>\n"},
        {{"login", "--help"}, "Usage: veltrane-zivi login [OPTIONS] [COMMAND]\n"},
        {{"auth", "login", "-h"}, "Usage: veltrane-zivi auth login [OPTIONS] [COMMAND]\n"},
        {{"status", "--help"}, "Usage: veltrane-zivi status [OPTIONS]\n"},
    };
    for (const auto& [argv, usage] : cases) {
        const auto text = help_text(argv);
        EXPECT_NE(text.find(usage), std::string::npos) << text;
        // SUBCOMMAND is the word CLI11 puts in its own usage line, so finding it means that line
        // was not replaced everywhere.
        EXPECT_EQ(text.find("SUBCOMMAND"), std::string::npos) << text;
    }
    // An unknown name after help is answered with the top-level usage, one after login with
    // login's own.
    EXPECT_NE(refusal_message({"help", "bogus"}).find("Usage: veltrane-zivi [OPTIONS] <COMMAND>\n"), std::string::npos);
    EXPECT_NE(refusal_message({"login", "bogus"}).find("Usage: veltrane-zivi login [OPTIONS] [COMMAND]\n"),
              std::string::npos);
}

// Help must be reachable although the required options are absent: these lines leave them out and
// still have to end with status 0. Both -h and --help are tried on the command with two such
// options.
TEST(CommandLine, EveryRequiredOptionIsMarkedSoInTheHelp) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"auth", "token", "device", "revoke", "--help"}, {"--org ORG REQUIRED", "--token-id TOKEN_ID REQUIRED"}},
        {{"auth", "token", "device", "revoke", "-h"}, {"--org ORG REQUIRED", "--token-id TOKEN_ID REQUIRED"}},
        {{"auth", "token", "device", "list", "-h"}, {"--org ORG REQUIRED"}},
        {{"login", "gcp", "-h"}, {"--trn TRN REQUIRED"}},
    };
    for (const auto& [argv, marked] : cases) {
        const auto text = help_text(argv);
        for (const auto& option : marked) EXPECT_NE(text.find(option), std::string::npos) << option << "\n" << text;
    }
}

TEST(CommandLine, AnEmptySinceIsLeftToTheCommand) {
    // Unlike an empty path, an empty --since passes the parse in both spellings and arrives as an
    // empty string.
    EXPECT_EQ(std::get<FixCommand>(parse_ok({"fix", "hashes", "--since="}).command).hashes.since, "");
    EXPECT_EQ(std::get<FixCommand>(parse_ok({"fix", "hashes", "--since", ""}).command).hashes.since, "");
}

TEST(CommandLine, AnInvalidAddressNamesItsOption) {
    ::unsetenv("TARNWICK_API_ADDR");
    // The space makes the host invalid. With the variable unset, the option is the source of this
    // address, and the message has to say so.
    const auto message = refusal_message({"--tarnwick-api-addr", "HTTP://Exa mple.com", "status"});
    EXPECT_NE(message.find("--tarnwick-api-addr"), std::string::npos) << message;
}

TEST(CommandLine, DebugFormLeavesOutAttributionAndInstallHost) {
    // Both values left out of the debug text are set to recognisable words, so that their absence
    // below means something.
    auto args = parse_ok({"--attribution", "campaign", "--install-veltrane-systems-addr", "https://inst.example",
                          "init", "--stop-after", "mount"});
    const auto text = vz::debug(args);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins this way. The expected part stops at the opening quote because the default of
    // nix_bin depends on the machine.
    EXPECT_EQ(text.rfind("Args { command: Init(InitArgs { stop_after: Some(Mount), keep_mounted: false }), "
                         "nix_bin: \"",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("campaign"), std::string::npos);
    EXPECT_EQ(text.find("inst.example"), std::string::npos);
    // An unset config file prints as None, and the API address follows it directly. Only its
    // scheme is compared, not the host.
    EXPECT_NE(text.find("config_file: None, tarnwick_api_addr: \"https://"), std::string::npos) << text;
}

}  // namespace
}  // namespace vz
