#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion {
namespace {

using text::posix_quote;

void write_command(std::string& out, const Command& command) {
    out += fmt::format("        {})\n", command.key);
    out += "            case \"${prev}\" in\n";
    for (const auto& option : command.options) {
        if (!option.takes_value()) continue;
        const auto action = option.choices.empty()
                                ? std::string("compgen -f -- \"${cur}\"")
                                : fmt::format("compgen -W {} -- \"${{cur}}\"", posix_quote(text::join(option.choices)));
        for (const auto& flag : option.flags)
            out += fmt::format("                {}) COMPREPLY=( $({}) ); return 0 ;;\n", posix_quote(flag), action);
    }
    out += "            esac\n";
    auto words = text::word_candidates(command);
    for (const auto& option : command.options) words.insert(words.end(), option.flags.begin(), option.flags.end());
    out += fmt::format("            COMPREPLY=( $(compgen -W {} -- \"${{cur}}\") )\n", posix_quote(text::join(words)));
    out += "            ;;\n";
}

}  // namespace

std::string bash_script(const Command& root) {
    const auto commands = flatten(root);
    const auto function = "_" + root.key;
    std::string out = fmt::format(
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
    out += "        esac\n"
           "    done\n"
           "    case \"${cmd}\" in\n";
    for (const auto* command : commands) write_command(out, *command);
    out += "    esac\n"
           "    return 0\n"
           "}\n\n";
    out += fmt::format("complete -F {} -o bashdefault -o default {}\n", function, posix_quote(root.name()));
    return out;
}

}  // namespace vz::command::completion
