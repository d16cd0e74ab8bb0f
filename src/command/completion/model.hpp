#pragma once
// What completion needs of the command-line definition: the visible
// commands, their options and arguments, with value names, choice lists and
// one-line help texts.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vz::command::completion {

struct Argument {
    std::vector<std::string> flags;    // "-n", "--limit"; empty for a positional
    std::string value_name;            // empty for an option that takes no value
    std::vector<std::string> choices;  // the accepted values, when they are a fixed list
    std::string help;                  // the first line of the help text

    bool takes_value() const { return !value_name.empty(); }
};

struct Command {
    std::vector<std::string> names;  // the name, then its aliases
    std::string key;                 // the path from the root as an identifier, e.g. "veltrane_zivi__fix"
    std::string help;
    std::vector<Argument> options;
    std::vector<Argument> positionals;
    std::vector<Command> subcommands;

    const std::string& name() const { return names.front(); }
    // Whether some positional takes free text (a path, a title, …).
    bool takes_free_text() const;
};

// The definition below `app`, hidden commands and options (empty group) left
// out, under the program name `program`.
Command describe(const CLI::App& app, const std::string& program);

// Every command of the tree, the root first, each before its subcommands.
std::vector<const Command*> flatten(const Command& root);

}  // namespace vz::command::completion
