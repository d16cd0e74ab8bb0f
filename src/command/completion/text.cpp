/*
 * Quotes and joins strings for the shell script writers, and builds the case arms with which a
 * script follows the typed words down the command tree.
 */
#include "command/completion/scripts.hpp"

#include <fmt/format.h>

namespace vz::command::completion::text {

std::string posix_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting closes, an escaped quote
        // follows and the quoting opens again: `it's` becomes `'it'\''s'`.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string doubled_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Here `it's` becomes `'it''s'`.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string posix_walk_cases(const std::vector<const Command*>& commands, const std::string& open) {
    std::string out;
    for (const auto* command : commands) {
        // The name `auth` below the key `a` gives `'a:auth') cmd=a__auth ;;`. The key after `cmd=`
        // is not quoted, so it must hold nothing special to the shell; keys made by `describe` are
        // identifiers.
        for (const auto& sub : command->subcommands)
            for (const auto& name : sub.names)
                out += fmt::format("            {}{}) cmd={} ;;\n", open, posix_quote(command->key + ":" + name),
                                   sub.key);
        for (const auto& option : command->options) {
            if (!option.takes_value()) continue;
            for (const auto& flag : option.flags)
                out += fmt::format("            {}{}) skip=1 ;;\n", open, posix_quote(command->key + ":" + flag));
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::vector<std::string> word_candidates(const Command& command) {
    std::vector<std::string> out;
    for (const auto& sub : command.subcommands) out.push_back(sub.name());
    for (const auto& p : command.positionals) out.insert(out.end(), p.choices.begin(), p.choices.end());
    return out;
}

}  // namespace vz::command::completion::text
