/*
 * Writes the zsh completion function for a command tree. `zsh_script` puts the shared walk first,
 * then one case arm for each command from `write_zsh_command`, and last a tail common to them. An
 * arm either completes the value of the option before the cursor and returns, or fills the arrays
 * and `free`, which the tail hands to `_describe` and `_files`. The shell variable names in the
 * two functions must therefore agree.
 */
#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion {
namespace {

using text::posix_quote;

// "name:description" for _describe, colons in the name escaped.
std::string zsh_described(const std::string& name, const std::string& help) {
    // `_describe` splits at the first colon that is not escaped, so the help text may keep its
    // own: `a:b` with the help `x` gives `'a\:b:x'`.
    std::string escaped;
    for (char c : name) {
        if (c == ':') escaped += '\\';
        escaped += c;
    }
    return posix_quote(help.empty() ? escaped : escaped + ":" + help);
}

// The items go in as they are and must already be quoted. An empty list still writes `name=()`.
void write_array(std::string& out, const std::string& name, const std::vector<std::string>& items) {
    out += fmt::format("            {}=(", name);
    for (const auto& item : items) out += "\n                " + item;
    out += items.empty() ? ")\n" : "\n            )\n";
}

void write_zsh_command(std::string& out, const Command& command) {
    out += fmt::format("        ({})\n", command.key);
    out += "            case \"${prev}\" in\n";
    for (const auto& option : command.options) {
        if (!option.takes_value()) continue;
        std::string action = "_files";
        if (!option.choices.empty()) {
            // `_describe` takes the name of an array and not its items, so the choices are first
            // stored in `values`.
            action = "values=(";
            for (const auto& choice : option.choices) action += " " + zsh_described(choice, "");
            action += fmt::format(" ); _describe -t values {} values", posix_quote(option.value_name));
        }
        // The `return` keeps the tail from offering subcommands or options where the value of this
        // option belongs.
        for (const auto& flag : option.flags)
            out += fmt::format("                ({}) {}; return ;;\n", posix_quote(flag), action);
    }
    out += "            esac\n";
    std::vector<std::string> subcommands, values, options;
    for (const auto& sub : command.subcommands) subcommands.push_back(zsh_described(sub.name(), sub.help));
    for (const auto& p : command.positionals)
        for (const auto& choice : p.choices) values.push_back(zsh_described(choice, ""));
    for (const auto& option : command.options)
        for (const auto& flag : option.flags) options.push_back(zsh_described(flag, option.help));
    write_array(out, "subcommands", subcommands);
    write_array(out, "values", values);
    write_array(out, "options", options);
    out += fmt::format("            free={}\n", command.takes_free_text() ? 1 : 0);
    out += "            ;;\n";
}

}  // namespace

std::string zsh_script(const Command& root) {
    const auto commands = flatten(root);
    const auto function = "_" + root.name();
    // zsh counts from 1 and `words[1]` is the program, so the walk starts at 2; it stops before
    // `CURRENT`, the word being typed. This part goes through fmt and doubles its braces, while
    // the tail is appended as it stands with single ones.
    std::string out = fmt::format(
        "#compdef {0}\n\n"
        "{1}() {{\n"
        "    local cmd={2} skip=0 i\n"
        "    local -a subcommands values options\n"
        "    local free=0\n"
        "    for (( i = 2; i < CURRENT; i++ )); do\n"
        "        if (( skip )); then skip=0; continue; fi\n"
        "        case \"${{cmd}}:${{words[i]}}\" in\n",
        root.name(), function, root.key);
    out += text::posix_walk_cases(commands, "(");
    out += "        esac\n"
           "    done\n"
           "    local prev=\"${words[CURRENT-1]}\" cur=\"${words[CURRENT]}\"\n"
           "    case \"${cmd}\" in\n";
    for (const auto* command : commands) write_zsh_command(out, *command);
    // Options are offered once a dash is typed, or when the command has nothing else: no
    // subcommands, no values and `free` at 0. `ret` stays 1 unless one of the groups adds a match.
    out += "    esac\n"
           "    if [[ \"${cur}\" == -* ]] || (( ${#subcommands} + ${#values} + free == 0 )); then\n"
           "        _describe -t options 'option' options\n"
           "        return\n"
           "    fi\n"
           "    local ret=1\n"
           "    if (( ${#subcommands} )); then _describe -t commands 'command' subcommands && ret=0; fi\n"
           "    if (( ${#values} )); then _describe -t values 'value' values && ret=0; fi\n"
           "    if (( free )); then _files && ret=0; fi\n"
           "    return ret\n"
           "}\n\n";
    // Autoloaded from `fpath`, the whole script runs as the body of the function, so
    // `funcstack[1]` bears its name and the new definition must be called for this first
    // completion. When the script is sourced, `compdef` registers the function instead.
    out += fmt::format(
        "if [ \"$funcstack[1]\" = {0} ]; then\n"
        "    {1} \"$@\"\n"
        "else\n"
        "    compdef {1} {2}\n"
        "fi\n",
        posix_quote(function), function, posix_quote(root.name()));
    return out;
}

}  // namespace vz::command::completion
