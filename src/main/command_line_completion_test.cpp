// The completion scripts of this program's own command-line definition.

#include "command/completion/completion.hpp"
#include "command/completion/model.hpp"
#include "main/command_line.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace vz::command::completion {
namespace {

// Searches direct subcommands only, so a deeper command is reached by nesting calls, one per
// level. The reference points into the given command, which must outlive it. A missing name
// throws, which ends the test with the name in the failure.
const Command& child(const Command& command, const std::string& name) {
    for (const auto& sub : command.subcommands)
        if (sub.name() == name) return sub;
    throw std::runtime_error("no subcommand " + name);
}

// Any spelling finds the option, so "-B" and "--before-context" give the same one. The null result
// is also an expected answer: tests use it to show that an option is not offered.
const Argument* option(const Command& command, const std::string& flag) {
    for (const auto& o : command.options)
        if (std::find(o.flags.begin(), o.flags.end(), flag) != o.flags.end()) return &o;
    return nullptr;
}

Command described() {
    // The definition is destroyed on return while the model lives on in the caller, so the model
    // must hold its own data.
    const CommandLine definition;
    return describe(definition.app(), definition.app().get_name());
}

TEST(CompletionModelTest, VisibleCommandsOptionsAndChoicesOfTheDefinition) {
    const auto root = described();
    EXPECT_EQ(root.name(), "veltrane-zivi");
    EXPECT_EQ(root.key, "veltrane_zivi");
    std::vector<std::string> names;
    for (const auto& sub : root.subcommands) names.push_back(sub.name());
    // The comparison includes the order, so a visible command that is added, moved or hidden has
    // to be changed here too.
    const std::vector<std::string> visible = {"auth",  "status", "init",       "upgrade", "bug",
                                              "login", "fix",    "completion", "version", "help"};
    EXPECT_EQ(names, visible);  // daemon and builder are hidden
    // `help` takes the path of names that runs a command.
    const auto& help = child(root, "help");
    EXPECT_TRUE(help.positionals.empty());
    EXPECT_FALSE(help.takes_free_text());
    // Names one level only, in model order, to compare a command with its mirror below `help`.
    const auto names_below = [](const Command& command) {
        std::vector<std::string> names;
        for (const auto& sub : command.subcommands) names.push_back(sub.name());
        return names;
    };
    EXPECT_EQ(names_below(help), visible);
    const auto& help_auth = child(help, "auth");
    // A key joins the names on the path with two underscores and turns the program name's hyphen
    // into one: veltrane-zivi, help, auth becomes veltrane_zivi__help__auth.
    EXPECT_EQ(help_auth.key, "veltrane_zivi__help__auth");
    // The mirror repeats the subcommand names of the real command but none of its options.
    EXPECT_EQ(names_below(help_auth), names_below(child(root, "auth")));
    EXPECT_TRUE(help_auth.options.empty());
    EXPECT_EQ(names_below(child(child(help_auth, "token"), "device")), (std::vector<std::string>{"list", "create", "revoke"}));
    EXPECT_TRUE(child(help, "status").subcommands.empty());

    EXPECT_NE(option(root, "--nix-bin"), nullptr);
    // The parser accepts these two options, yet the model leaves them out so completion does not
    // suggest them.
    EXPECT_EQ(option(root, "--attribution"), nullptr);
    EXPECT_EQ(option(root, "--tarnwick-api-addr"), nullptr);
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(option(root, "-h"), nullptr);
    EXPECT_FALSE(option(root, "-h")->takes_value());

    const auto& completion = child(root, "completion");
    ASSERT_EQ(completion.positionals.size(), 1u);
    EXPECT_EQ(completion.positionals[0].value_name, "SHELL");
    const std::vector<std::string> shells = {"bash", "elvish", "fish", "powershell", "zsh"};
    EXPECT_EQ(completion.positionals[0].choices, shells);
    // A positional with a fixed list of choices does not count as free text; the directory of `fix
    // hashes` further down does.
    EXPECT_FALSE(completion.takes_free_text());

    const auto* stop_after = option(child(root, "init"), "--stop-after");
    ASSERT_NE(stop_after, nullptr);
    EXPECT_EQ(stop_after->value_name, "STOP_AFTER");
    const std::vector<std::string> phases = {"init", "nix-configuration", "certificates", "mount"};
    EXPECT_EQ(stop_after->choices, phases);

    const auto& fix = child(root, "fix");
    EXPECT_EQ(fix.key, "veltrane_zivi__fix");
    const auto& hashes = child(fix, "hashes");
    EXPECT_EQ(hashes.key, "veltrane_zivi__fix__hashes");
    EXPECT_TRUE(hashes.takes_free_text());
    const auto* before = option(hashes, "-B");
    ASSERT_NE(before, nullptr);
    // Both spellings belong to one option, the short one first.
    EXPECT_EQ(before->flags, (std::vector<std::string>{"-B", "--before-context"}));
    EXPECT_EQ(before->value_name, "BEFORE_CONTEXT");
    EXPECT_TRUE(before->choices.empty());

    // The multi-line help of --since is cut to its first line.
    EXPECT_EQ(option(hashes, "--since")->help.find('\n'), std::string::npos);
    EXPECT_NE(option(child(root, "bug"), "--attach"), nullptr);
    EXPECT_NE(option(child(child(child(child(root, "auth"), "token"), "device"), "list"), "--org"), nullptr);
}

TEST(CompletionScriptTest, EveryShellNamesTheProgramAndItsCommands) {
    for (const auto shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
        SCOPED_TRACE(to_string(shell));
        // The temporary CommandLine lives until the end of this statement, long enough for script
        // to read the app it owns.
        const auto text = script(shell, CommandLine().app());
        EXPECT_NE(text.find("veltrane-zivi"), std::string::npos);
        for (const auto* word : {"hashes", "powershell", "nix-configuration", "--before-context"})
            EXPECT_NE(text.find(word), std::string::npos) << word;
        // nix-daemon is a name the parser accepts, so its absence shows that hidden names are
        // filtered out too.
        EXPECT_EQ(text.find("nix-daemon"), std::string::npos) << "hidden commands stay out";
    }
}

TEST(CompletionScriptTest, PowerShellRegistersANativeCompleterThatWalksTheCommands) {
    const auto text = script(Shell::PowerShell, CommandLine().app());
    EXPECT_NE(text.find("Register-ArgumentCompleter -Native -CommandName 'veltrane-zivi' -ScriptBlock {"),
              std::string::npos);
    // The generated switch joins the current key and the next word with a semicolon: at
    // veltrane_zivi, the word fix moves on to veltrane_zivi__fix.
    EXPECT_NE(text.find("'veltrane_zivi;fix' { $command = 'veltrane_zivi__fix'; break }"), std::string::npos);
    // --nix-bin takes a value, so the word after it is skipped and not mistaken for a command.
    EXPECT_NE(text.find("'veltrane_zivi;--nix-bin' { $skip = $true; break }"), std::string::npos);
    const auto fix = text.find("        'veltrane_zivi__fix' {\n");
    ASSERT_NE(fix, std::string::npos);
    // Compares two positions: the first full entry in the whole script and the first hashes entry
    // from the fix case onward. A full entry appearing earlier, under another command, would make
    // them differ.
    EXPECT_EQ(text.find("[CompletionResult]::new('hashes', 'hashes', [CompletionResultType]::ParameterValue, "
                        "'Correct hash mismatch errors in fixed-output derivations')"),
              text.find("[CompletionResult]::new('hashes'", fix));
    const auto completion = text.find("        'veltrane_zivi__completion' {\n");
    ASSERT_NE(completion, std::string::npos);
    // Searching from the start of the completion case keeps matches in earlier cases from
    // counting.
    for (const auto* shell : {"bash", "elvish", "fish", "powershell", "zsh"})
        EXPECT_NE(text.find(std::string("[CompletionResult]::new('") + shell + "'", completion), std::string::npos);
    EXPECT_NE(text.find("'veltrane_zivi__init;--stop-after' {"), std::string::npos);
    // Braces balance: the script block is closed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}'));
}

}  // namespace
}  // namespace vz::command::completion
