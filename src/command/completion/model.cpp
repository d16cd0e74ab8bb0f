/*
 * Turns a CLI11 application into the plain tree of commands that the shell script writers read.
 * `describe` walks the application through the recursive `describe_command`, which keeps what is
 * visible and builds each key from the key of the parent. It then puts a names-only copy of the
 * tree under a top-level `help`. `flatten` gives pointers into the tree it is handed, so that tree
 * must outlive the list and keep its vectors unchanged meanwhile.
 */
#include "command/completion/model.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

namespace vz::command::completion {
namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string identifier(const std::string& name) {
    std::string out = name;
    // The cast matters: `isalnum` is undefined for a negative `char`, which a byte above 127 can
    // be.
    for (auto& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return out;
}

// The full type name is the value name followed by one ":"-separated
// description per validator; a list of accepted values reads "{a,b,c}".
void read_type_name(const CLI::Option& option, Argument& argument) {
    const std::string full = option.get_type_name();
    std::size_t start = 0;
    bool first = true;
    // The bound is `<=` so that an empty name still runs once and leaves `value_name` empty.
    // `TEXT:{a,b}` has 10 characters: the first part ends at 4, the second runs from 5 to 10, and
    // `start` becomes 11, which ends the loop.
    while (start <= full.size()) {
        const auto end = std::min(full.find(':', start), full.size());
        const auto part = full.substr(start, end - start);
        if (first) {
            argument.value_name = part;
        } else if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
            const auto list = part.substr(1, part.size() - 2);
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                argument.choices.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        }
        first = false;
        start = end + 1;
    }
}

Argument describe_option(const CLI::Option& option) {
    Argument argument;
    for (const auto& s : option.get_snames()) argument.flags.push_back("-" + s);
    for (const auto& l : option.get_lnames()) argument.flags.push_back("--" + l);
    argument.help = first_line(option.get_description());
    if (option.get_expected_max() > 0 && option.get_type_size_max() > 0) {
        read_type_name(option, argument);
        // An empty `value_name` means that the option takes no value, so an option that does take
        // one needs some name here.
        if (argument.value_name.empty()) argument.value_name = "VALUE";
    }
    return argument;
}

Command describe_command(const CLI::App& app, const std::string& name, const std::string& parent_key) {
    Command command;
    command.names.push_back(name);
    for (const auto& alias : app.get_aliases()) command.names.push_back(alias);
    // Under the parent key `a`, the name `b-c` gives `a__b_c`; the root has no parent key and gets
    // its bare identifier.
    command.key = parent_key.empty() ? identifier(name) : parent_key + "__" + identifier(name);
    command.help = first_line(app.get_description());
    for (const auto* option : app.get_options({})) {
        if (option->get_group().empty()) continue;
        if (option->nonpositional())
            command.options.push_back(describe_option(*option));
        else
            command.positionals.push_back(describe_option(*option));
    }
    // The empty filter asks CLI11 for the subcommands as defined; the overload without an argument
    // gives those that were parsed.
    for (const auto* sub : app.get_subcommands({})) {
        if (sub->get_group().empty()) continue;
        command.subcommands.push_back(describe_command(*sub, sub->get_name(), command.key));
    }
    return command;
}

// A command reduced to its names and those of the commands below it, placed
// under `parent_key`.
Command names_only(const Command& command, const std::string& parent_key) {
    Command copy;
    copy.names = command.names;
    // Keys are built anew under `parent_key`, so a copy does not share the key of the command it
    // was made from.
    copy.key = parent_key + "__" + identifier(command.name());
    copy.help = command.help;
    for (const auto& sub : command.subcommands) copy.subcommands.push_back(names_only(sub, copy.key));
    return copy;
}

void flatten_into(const Command& command, std::vector<const Command*>& out) {
    out.push_back(&command);
    for (const auto& sub : command.subcommands) flatten_into(sub, out);
}

}  // namespace

bool Command::takes_free_text() const {
    for (const auto& p : positionals)
        if (p.choices.empty()) return true;
    return false;
}

Command describe(const CLI::App& app, const std::string& program) {
    auto root = describe_command(app, program, "");
    // `help` takes the path of names that runs a command (`help auth login`),
    // so below it stands the tree of the commands beside it, names only.
    for (auto& help : root.subcommands) {
        if (help.name() != "help") continue;
        // Collected apart because `help` is itself among the commands being copied, and must not
        // change during the loop.
        std::vector<Command> paths;
        for (const auto& sub : root.subcommands) paths.push_back(names_only(sub, help.key));
        // Without positionals `takes_free_text()` is false, so the names of the commands are not
        // mixed with files.
        help.positionals.clear();
        help.subcommands = std::move(paths);
    }
    return root;
}

std::vector<const Command*> flatten(const Command& root) {
    std::vector<const Command*> out;
    flatten_into(root, out);
    return out;
}

}  // namespace vz::command::completion
