/*
 * Builds an Elvish completion script made of lookup tables and a fixed body that reads them. One
 * pass over the flattened commands fills six strings, each the inside of one Elvish map. Four of
 * the maps are keyed by command key and word joined with a colon, the other two by command key
 * alone. At completion time the body walks the typed words to find the current command, then picks
 * candidates by the previous and the current word.
 */
#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion {
namespace {

// Makes a two-element Elvish list, which the script reads back as $c[0] for the word and $c[1] for
// its help.
std::string pair(const std::string& word, const std::string& help) {
    return fmt::format("[{} {}]", text::doubled_quote(word), text::doubled_quote(help));
}

}  // namespace

std::string elvish_script(const Command& root) {
    const auto commands = flatten(root);
    std::string next, skips, option_values, option_files, words, options;
    for (const auto* command : commands) {
        // Every name of a subcommand leads to the same key, so aliases are recognised while
        // walking, though only name() is offered as a candidate below.
        for (const auto& sub : command->subcommands)
            for (const auto& name : sub.names)
                next += fmt::format("        &{}={}\n", text::doubled_quote(command->key + ":" + name), sub.key);
        std::string word_list, option_list;
        for (const auto& sub : command->subcommands) word_list += " " + pair(sub.name(), sub.help);
        // A positional's choices share its help text, since they have none of their own.
        for (const auto& p : command->positionals)
            for (const auto& choice : p.choices) word_list += " " + pair(choice, p.help);
        for (const auto& option : command->options) {
            for (const auto& flag : option.flags) {
                option_list += " " + pair(flag, option.help);
                if (!option.takes_value()) continue;
                const auto key = text::doubled_quote(command->key + ":" + flag);
                // Every flag that takes a value is entered here, so the walk does not mistake the
                // value for a subcommand. It also goes into exactly one of option_files and
                // option_values, which decides what is offered after it.
                skips += fmt::format("        &{}=$true\n", key);
                if (option.choices.empty()) {
                    option_files += fmt::format("        &{}=$true\n", key);
                } else {
                    std::string list;
                    for (const auto& choice : option.choices) list += " " + text::doubled_quote(choice);
                    // The list starts with a space before each item, so bash and zsh give [ bash
                    // zsh ] with each word quoted.
                    option_values += fmt::format("        &{}=[{} ]\n", key, list);
                }
            }
        }
        // Written for each command even when the list is empty, because the script indexes both
        // candidate maps by $cmd without has-key.
        words += fmt::format("        &{}=[{} ]\n", command->key, word_list);
        options += fmt::format("        &{}=[{} ]\n", command->key, option_list);
    }

    // The entries with an empty key keep those literals maps when no option adds an entry, as [ ]
    // alone is a list in Elvish. Real keys contain a colon, so they never match it. The slice
    // $words[1..-1] leaves out the program name and the word being typed. Flags are offered after
    // a leading dash, or when the command has no words to offer.
    return fmt::format(
        "use str\n\n"
        "set edit:completion:arg-completer[{program}] = {{|@words|\n"
        "    var next = [\n{next}    ]\n"
        "    var skips = [\n{skips}    &''=$false\n    ]\n"
        "    var option-values = [\n{values}    &''=[]\n    ]\n"
        "    var option-files = [\n{files}    &''=$false\n    ]\n"
        "    var word-candidates = [\n{words}    ]\n"
        "    var option-candidates = [\n{options}    ]\n"
        "    var cmd = {root}\n"
        "    var skip = $false\n"
        "    for w $words[1..-1] {{\n"
        "        if $skip {{\n"
        "            set skip = $false\n"
        "        }} elif (has-key $next $cmd':'$w) {{\n"
        "            set cmd = $next[$cmd':'$w]\n"
        "        }} elif (has-key $skips $cmd':'$w) {{\n"
        "            set skip = $true\n"
        "        }}\n"
        "    }}\n"
        "    var current = $words[-1]\n"
        "    var prev = ''\n"
        "    if (> (count $words) 1) {{ set prev = $words[-2] }}\n"
        "    if (has-key $option-values $cmd':'$prev) {{\n"
        "        for v $option-values[$cmd':'$prev] {{ edit:complex-candidate $v }}\n"
        "    }} elif (has-key $option-files $cmd':'$prev) {{\n"
        "        edit:complete-filename $current\n"
        "    }} elif (or (str:has-prefix $current -) (== (count $word-candidates[$cmd]) 0)) {{\n"
        "        for c $option-candidates[$cmd] {{ edit:complex-candidate $c[0] &display=$c[0]'  '$c[1] }}\n"
        "    }} else {{\n"
        "        for c $word-candidates[$cmd] {{ edit:complex-candidate $c[0] &display=$c[0]'  '$c[1] }}\n"
        "    }}\n"
        "}}\n",
        fmt::arg("program", text::doubled_quote(root.name())), fmt::arg("next", next), fmt::arg("skips", skips),
        fmt::arg("values", option_values), fmt::arg("files", option_files), fmt::arg("words", words),
        fmt::arg("options", options), fmt::arg("root", root.key));
}

}  // namespace vz::command::completion
