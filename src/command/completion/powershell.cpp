/*
 * Writes a PowerShell argument completer for a command tree. One pass over the flattened commands
 * fills three strings with switch arms: `walk` leads from a command and a word to the next
 * command, `values` holds the choices of options, and `candidates` holds what a command offers.
 * They are then set into a fixed script, which follows the words before the cursor, tries the
 * values for the last word and falls back on the candidates.
 */
#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion {
namespace {

// A result; PowerShell refuses an empty tool tip.
std::string result(const std::string& word, const std::string& type, const std::string& help) {
    // `word` serves as both the inserted text and the label in the list. The word `fix` without
    // help gives `[CompletionResult]::new('fix', 'fix', [CompletionResultType]::ParameterValue,
    // 'fix')`.
    return fmt::format("[CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})", text::doubled_quote(word), type,
                       text::doubled_quote(help.empty() ? word : help));
}

}  // namespace

std::string powershell_script(const Command& root) {
    const auto commands = flatten(root);
    std::string walk, values, candidates;
    for (const auto* command : commands) {
        // An alias leads to the same key as the name, so the arms after the walk need just the
        // key. The candidates offer the first name alone.
        for (const auto& sub : command->subcommands)
            for (const auto& name : sub.names)
                walk += fmt::format("            {} {{ $command = {}; break }}\n",
                                    text::doubled_quote(command->key + ";" + name), text::doubled_quote(sub.key));
        candidates += fmt::format("        {} {{\n", text::doubled_quote(command->key));
        for (const auto& sub : command->subcommands)
            candidates += "            " + result(sub.name(), "ParameterValue", sub.help) + "\n";
        for (const auto& p : command->positionals)
            for (const auto& choice : p.choices)
                candidates += "            " + result(choice, "ParameterValue", p.help) + "\n";
        for (const auto& option : command->options) {
            for (const auto& flag : option.flags) {
                candidates += "            " + result(flag, "ParameterName", option.help) + "\n";
                // The word after a flag without a value is an ordinary word, so the walk needs no
                // arm to skip it.
                if (!option.takes_value()) continue;
                walk += fmt::format("            {} {{ $skip = $true; break }}\n",
                                    text::doubled_quote(command->key + ";" + flag));
                // With no arm in `values`, the script finds no completions for this option and
                // falls back on the candidates of the command.
                if (option.choices.empty()) continue;
                values += fmt::format("        {} {{\n", text::doubled_quote(command->key + ";" + flag));
                for (const auto& choice : option.choices)
                    values += "            " + result(choice, "ParameterValue", choice) + "\n";
                // PowerShell goes on testing the later arms after a match unless `break` ends the
                // switch.
                values += "            break\n        }\n";
            }
        }
        candidates += "            break\n        }\n";
    }

    // Doubled braces come out single here, while the inserted strings keep theirs, as fmt does not
    // parse arguments again. The word at the cursor is left out of `$words`, since its end is not
    // before the cursor. In `--limit 5 fix`, where `--limit` takes a value, `$skip` passes over
    // `5` and `fix` is then looked up. `@(...)` makes an array even of no result or one, so that
    // `Count` holds.
    return fmt::format(
        "using namespace System.Management.Automation\n"
        "using namespace System.Management.Automation.Language\n\n"
        "Register-ArgumentCompleter -Native -CommandName {program} -ScriptBlock {{\n"
        "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
        "    $words = @()\n"
        "    foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {{\n"
        "        if ($element.Extent.EndOffset -ge $cursorPosition) {{ break }}\n"
        "        $words += $element.ToString()\n"
        "    }}\n"
        "    $command = {root}\n"
        "    $skip = $false\n"
        "    foreach ($word in $words) {{\n"
        "        if ($skip) {{ $skip = $false; continue }}\n"
        "        switch -exact ($command + ';' + $word) {{\n"
        "{walk}"
        "        }}\n"
        "    }}\n"
        "    $previous = if ($words.Count -gt 0) {{ $words[-1] }} else {{ '' }}\n\n"
        "    $completions = @(switch -exact ($command + ';' + $previous) {{\n"
        "{values}"
        "    }})\n"
        "    if ($completions.Count -eq 0) {{\n"
        "        $completions = @(switch -exact ($command) {{\n"
        "{candidates}"
        "        }})\n"
        "    }}\n"
        "    $completions.Where{{ $_.CompletionText -like \"$wordToComplete*\" }} |\n"
        "        Sort-Object -Property ListItemText\n"
        "}}\n",
        fmt::arg("program", text::doubled_quote(root.name())), fmt::arg("root", text::doubled_quote(root.key)), fmt::arg("walk", walk),
        fmt::arg("values", values), fmt::arg("candidates", candidates));
}

}  // namespace vz::command::completion
