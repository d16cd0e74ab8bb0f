/*
 * Builds a fish completion script in two parts. First come two helper functions: one walks the
 * typed words and echoes the current command's key, the other compares that key with its argument.
 * Then follow complete lines, each guarded by the second helper so that it applies only while its
 * command is current.
 */
#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion {
namespace {

// Inside fish single quotes only the quote and the backslash need escaping, so it's becomes
// 'it\'s'.
std::string fish_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Fish wants names without dashes: --shell becomes -l 'shell' and -s becomes -s 's'. A flag
// without two leading dashes is taken as a short one.
std::string option_names(const Argument& option) {
    std::string out;
    for (const auto& flag : option.flags) {
        if (flag.starts_with("--"))
            out += " -l " + fish_quote(flag.substr(2));
        else
            out += " -s " + fish_quote(flag.substr(1));
    }
    return out;
}

std::string fish_description(const std::string& help) { return help.empty() ? "" : " -d " + fish_quote(help); }

}  // namespace

std::string fish_script(const Command& root) {
    const auto commands = flatten(root);
    const auto walk = "__" + root.key + "_command";
    const auto at = "__" + root.key + "_at";
    // commandline -opc yields only the words before the one under the cursor, so the loop can run
    // to the last of them.
    std::string out = fmt::format(
        "function {}\n"
        "    set -l words (commandline -opc)\n"
        "    set -l cmd {}\n"
        "    set -l skip 0\n"
        "    for w in $words[2..-1]\n"
        "        if test $skip -eq 1\n"
        "            set skip 0\n"
        "            continue\n"
        "        end\n"
        "        switch \"$cmd:$w\"\n",
        walk, root.key);
    // The arms are keyed by command and word, so the same word can mean different things under
    // different commands. An option's arm sets skip, and the word after it is then ignored.
    for (const auto* command : commands) {
        for (const auto& sub : command->subcommands)
            for (const auto& name : sub.names)
                out += fmt::format("            case {}\n                set cmd {}\n",
                                   fish_quote(command->key + ":" + name), sub.key);
        for (const auto& option : command->options) {
            if (!option.takes_value()) continue;
            for (const auto& flag : option.flags)
                out += fmt::format("            case {}\n                set skip 1\n",
                                   fish_quote(command->key + ":" + flag));
        }
    }
    out += fmt::format(
        "        end\n"
        "    end\n"
        "    echo $cmd\n"
        "end\n\n"
        "function {}\n"
        "    test ({}) = $argv[1]\n"
        "end\n\n",
        at, walk);

    const auto program = fish_quote(root.name());
    for (const auto* command : commands) {
        // Fish takes the condition as a single string to run, so helper and key are quoted
        // together.
        const auto condition = fmt::format("-n {}", fish_quote(at + " " + command->key));
        // Turns off file names for this command unless it accepts free text.
        if (!command->takes_free_text())
            out += fmt::format("complete -c {} {} -f\n", program, condition);
        for (const auto& sub : command->subcommands)
            out += fmt::format("complete -c {} {} -f -a {}{}\n", program, condition, fish_quote(sub.name()),
                               fish_description(sub.help));
        for (const auto& p : command->positionals)
            if (!p.choices.empty())
                out += fmt::format("complete -c {} {} -f -a {}{}\n", program, condition,
                                   fish_quote(text::join(p.choices)), fish_description(p.help));
        for (const auto& option : command->options) {
            std::string value;
            if (option.takes_value())
                value = option.choices.empty() ? " -r -F" : " -r -f -a " + fish_quote(text::join(option.choices));
            out += fmt::format("complete -c {} {}{}{}{}\n", program, condition, option_names(option), value,
                               fish_description(option.help));
        }
    }
    return out;
}

}  // namespace vz::command::completion
