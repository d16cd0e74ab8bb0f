/*
 * Builds a bash completion script as text. The script has two functions: a helper that completes
 * file names, and a main one that walks the typed words to find the current subcommand, then
 * branches to that command's candidates. Both function names derive from the root command's key,
 * and each flattened command adds one case arm.
 */
#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion {
namespace {

using text::posix_quote;

// Writes the case arm for one command. The tests run in order of precedence: the value of the
// preceding option, then free text, then the list of words and flags. The files argument is a
// complete shell call, ready to be pasted in.
void write_bash_command(std::string& out, const Command& command, const std::string& files) {
    out += fmt::format("        {})\n", command.key);
    out += "            case \"${prev}\" in\n";
    for (const auto& option : command.options) {
        if (!option.takes_value()) continue;
        const auto action =
            option.choices.empty()
                ? files
                : fmt::format("COMPREPLY=( $(compgen -W {} -- \"${{cur}}\") )", posix_quote(text::join(option.choices)));
        // Each spelling gets its own arm, so an option with -s and --shell yields two with the
        // same action. The return keeps other candidates from mixing with the option's value.
        for (const auto& flag : option.flags)
            out += fmt::format("                {}) {}; return 0 ;;\n", posix_quote(flag), action);
    }
    out += "            esac\n";
    // Free text (a path, a title) is completed as a file name, unless an
    // option is being typed.
    if (command.takes_free_text())
        out += fmt::format("            if [[ \"${{cur}}\" != -* ]]; then {}; return 0; fi\n", files);
    auto words = text::word_candidates(command);
    // Flags join the same list as the words; compgen then keeps those that begin with the word
    // being typed.
    for (const auto& option : command.options) words.insert(words.end(), option.flags.begin(), option.flags.end());
    out += fmt::format("            COMPREPLY=( $(compgen -W {} -- \"${{cur}}\") )\n", posix_quote(text::join(words)));
    out += "            ;;\n";
}

}  // namespace

std::string bash_script(const Command& root) {
    const auto commands = flatten(root);
    const auto function = "_" + root.key;
    const auto files = function + "_files";
    // File names: the word as the shell would read it (quotes and
    // backslashes taken off), one name per reply even when it holds spaces,
    // and readline told they are file names so that it quotes them and marks
    // directories.
    std::string out = fmt::format(
        "{}() {{\n"
        "    local word=\"$1\" name=\"\" quote=\"\" c i\n"
        "    for (( i = 0; i < ${{#word}}; i++ )); do\n"
        "        c=\"${{word:i:1}}\"\n"
        "        if [[ -n \"${{quote}}\" && \"${{c}}\" == \"${{quote}}\" ]]; then quote=\"\"\n"
        "        elif [[ \"${{quote}}\" == \"'\" ]]; then name+=\"${{c}}\"\n"
        "        elif [[ \"${{c}}\" == \"\\\\\" ]]; then (( i++ )); name+=\"${{word:i:1}}\"\n"
        "        elif [[ -z \"${{quote}}\" && ( \"${{c}}\" == \"'\" || \"${{c}}\" == '\"' ) ]]; then quote=\"${{c}}\"\n"
        "        else name+=\"${{c}}\"\n"
        "        fi\n"
        "    done\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    mapfile -t COMPREPLY < <(compgen -f -- \"${{name}}\")\n"
        "}}\n\n",
        files);
    // The walk stops before COMP_CWORD, so the unfinished word cannot change the command. When
    // skip is set, the next word is an option's value and is passed over, even if it is spelled
    // like a subcommand.
    out += fmt::format(
        "{}() {{\n"
        "    local i cur prev cmd skip\n"
        "    COMPREPLY=()\n"
        "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
        "    prev=\"\"\n"
        "    if (( COMP_CWORD > 0 )); then prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"; fi\n"
        "    cmd={}\n"
        "    skip=0\n"
        "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        "        if (( skip )); then skip=0; continue; fi\n"
        "        case \"${{cmd}}:${{COMP_WORDS[i]}}\" in\n",
        function, root.key);
    out += text::posix_walk_cases(commands, "");
    // This text does not pass through fmt::format, so its shell braces are single; in the
    // formatted pieces they must be doubled.
    out += "        esac\n"
           "    done\n"
           "    case \"${cmd}\" in\n";
    for (const auto* command : commands) write_bash_command(out, *command, files + " \"${cur}\"");
    out += "    esac\n"
           "    return 0\n"
           "}\n\n";
    // The two -o options let bash fall back to its own completions when the function offers
    // nothing.
    out += fmt::format("complete -F {} -o bashdefault -o default {}\n", function, posix_quote(root.name()));
    return out;
}

}  // namespace vz::command::completion
