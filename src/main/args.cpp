/*
 * Renders the parsed arguments as debug text and tells which subcommands run the version nag. The
 * command variant is taken apart by std::visit with local visitor structs that have one overload
 * per alternative and no catch-all, and the form of Args nests the form of its command.
 */
#include "main/args.hpp"

#include "util/debug.hpp"

namespace vz {

// An alternative that carries arguments becomes a tuple named after the subcommand around its own
// debug_form; one without arguments becomes the bare name. field_raw is handed text that is
// already rendered, while field is handed the value itself.
std::string debug_form(const VNCommand& command) {
    struct Visit {
        std::string operator()(const AuthCommand& a) const { return DebugTuple("Auth").field_raw(debug_form(a)).finish(); }
        std::string operator()(const StatusCommand&) const { return "Status"; }
        std::string operator()(const DaemonCommand&) const { return "Daemon"; }
        std::string operator()(const InitArgs& i) const { return DebugTuple("Init").field_raw(debug_form(i)).finish(); }
        std::string operator()(const Upgrade& u) const { return DebugTuple("Upgrade").field_raw(debug_form(u)).finish(); }
        std::string operator()(const Bug& b) const { return DebugTuple("Bug").field_raw(debug_form(b)).finish(); }
        std::string operator()(const LoginSubcommand& l) const { return DebugTuple("Login").field_raw(debug_form(l)).finish(); }
        // Both levels are written out here: the struct's "command" field holds a "Hashes" tuple
        // around the form of f.hashes, the one member FixCommand has.
        std::string operator()(const FixCommand& f) const {
            return DebugTuple("Fix")
                .field_raw(DebugStruct("FixCommand")
                               .field_raw("command", DebugTuple("Hashes").field_raw(debug_form(f.hashes)).finish())
                               .finish())
                .finish();
        }
        std::string operator()(const Completion& c) const {
            return DebugTuple("Completion").field_raw(debug_form(c)).finish();
        }
        std::string operator()(const Builder& b) const { return DebugTuple("Builder").field_raw(debug_form(b)).finish(); }
        std::string operator()(const VersionCommand&) const { return "Version"; }
    };
    return std::visit(Visit{}, command);
}

bool runs_version_nag(const VNCommand& command) {
    // One rule per command, so that a command added to the variant does not
    // compile until it is given its own.
    struct Rule {
        bool operator()(const AuthCommand&) const { return true; }
        bool operator()(const StatusCommand&) const { return true; }
        bool operator()(const DaemonCommand&) const { return false; }
        bool operator()(const InitArgs&) const { return false; }
        bool operator()(const Upgrade&) const { return false; }
        bool operator()(const Bug&) const { return true; }
        bool operator()(const LoginSubcommand&) const { return true; }
        bool operator()(const FixCommand&) const { return true; }
        bool operator()(const Completion&) const { return true; }
        bool operator()(const Builder&) const { return false; }
        bool operator()(const VersionCommand&) const { return false; }
    };
    return std::visit(Rule{}, command);
}

std::string debug_form(const Args& args) {
    // The command goes in through field_raw because it is already rendered. The attribution and
    // the install address are not among the fields written, so a log of this form does not show
    // them.
    return DebugStruct("Args")
        .field_raw("command", debug_form(args.command))
        .field("nix_bin", args.nix_bin)
        .field("config_file", args.config_file)
        .field("tarnwick_api_addr", args.endpoints.tarnwick_api_addr.as_str())
        .field("tarnwick_frontend_addr", args.endpoints.tarnwick_frontend_addr.as_str())
        .field("tarnwick_cache_addr", args.endpoints.tarnwick_cache_addr.as_str())
        .finish();
}

}  // namespace vz
