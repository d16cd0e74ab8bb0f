/*
 * Builds the command-line parser on CLI11 and turns an argument vector into either a filled Args
 * or an exit code. Constructing a CommandLine runs State::define(), which binds options to fields
 * of State by reference. parse() then screens the words, runs the parser, answers help requests
 * and checks what the parser leaves open; extract() comes last and relies on those checks having
 * passed. Refusals are written to standard error and yield code 2, while help that was asked for
 * goes to standard output with code 0.
 */
#include "main/command_line.hpp"

#include "config/service_hosts.hpp"
#include "error/error.hpp"
#include "nix_proto/nix_bin.hpp"
#include "util/standard_output.hpp"
#include "util/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>

namespace vz {
namespace {

// 8 × 1024³ bytes, that is 8 GiB: the default of the builder's --memory-size.
constexpr std::uint64_t kDefaultMemorySize = 8589934592;

// Storage for one option whose presence matters.
template <class T>
struct Slot {
    // The parser writes here. Without the option it stays default-constructed, so an empty string
    // alone cannot tell "absent" from "given but empty"; get() does, returning nullopt for the
    // first and an optional holding "" for the second.
    T value{};
    // Set by option() when the option is defined; until then given() is false.
    CLI::Option* option = nullptr;
    bool given() const { return option != nullptr && option->count() > 0; }
    std::optional<T> get() const { return given() ? std::optional<T>(value) : std::nullopt; }
};

// Makes a second use of the option a parse error. CLI11 reports it as an ArgumentMismatch, and
// repeated_option() looks for this same Throw policy to name the option, so one with another
// policy would be passed over there.
CLI::Option* once(CLI::Option* option) {
    return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
    return once(app->add_flag(name, target, help));
}

template <class T>
CLI::Option* option(CLI::App* app, const std::string& name, Slot<T>& slot, const std::string& type_name,
                    const std::string& help) {
    // slot.value is bound by reference, so the Slot must keep its address for as long as the
    // parser is in use. The option pointer is kept for given() and returned so that callers can
    // chain checks and groups.
    slot.option = once(app->add_option(name, slot.value, help)->type_name(type_name));
    return slot.option;
}

// Text arguments are Unicode: a value that is not UTF-8 is refused before
// any command sees it. `hidden_name` names a hidden option in the message.
CLI::Validator utf8_text(const std::string& hidden_name = "") {
    // A CLI11 validator answers with an empty string to accept and with a message to refuse. The
    // empty second argument is its description, so the check adds nothing to the type name shown
    // in help.
    return CLI::Validator(
        [hidden_name](const std::string& v) {
            if (is_valid_utf8(v)) return std::string();
            return hidden_name.empty() ? std::string("the value is not valid UTF-8")
                                       : fmt::format("the value of '{}' is not valid UTF-8", hidden_name);
        },
        "", "utf8");
}

// Refuses an empty value: a path, a title, a description.
CLI::Validator non_empty() {
    // parse() refuses the "--option=" form before the parser runs, but `--profile ""` passes an
    // empty word of its own and is stopped here.
    return CLI::Validator(
        [](const std::string& v) { return v.empty() ? std::string("a value is required") : std::string(); }, "",
        "non-empty");
}

// A number written as plain decimal digits (a sign only where the type has
// one) that fits in T.
template <class T>
std::optional<T> decimal(const std::string& text) {
    // from_chars skips no blanks and takes no "+" or base prefix. It must also consume the whole
    // text: "0x10" stops at the "x" after reading 0 and is refused, as is "10 ". A number too
    // large for T sets the error code, so "256" fails for std::uint8_t.
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

template <class T>
CLI::Validator decimal_in_range() {
    return CLI::Validator(
        [](const std::string& v) {
            if (decimal<T>(v)) return std::string();
            return fmt::format("invalid value '{}': expected a decimal integer from {} to {}", v,
                               +std::numeric_limits<T>::min(), +std::numeric_limits<T>::max());
        },
        "", "decimal");
}

// An option holding a number of type T; `target` keeps its default unless given.
template <class T>
CLI::Option* number(CLI::App* app, const std::string& names, T& target, const std::string& value_name,
                    const std::string& help) {
    // The option is read as text so that decimal<T>() alone decides what counts as a number. CLI11
    // runs the check before the callback, which is why the callback can dereference the optional.
    // target is captured by reference and must outlive the parser; its value at this moment
    // becomes the default shown in help.
    auto* opt = app->add_option_function<std::string>(
        names, [&target](const std::string& text) { target = *decimal<T>(text); }, help);
    return once(opt->type_name(value_name)->check(decimal_in_range<T>())->default_str(std::to_string(+target)));
}

// A subcommand that shows its help when called without one of its own.
struct Parent {
    CLI::App* app;
};

// The usage line names the subcommand "<COMMAND>" where one is needed and
// "[COMMAND]" where it may be left out, as the refusals' usage line does
// (the parser itself calls either "[SUBCOMMAND]", since every command is
// left to check for its subcommand after parsing).
class HelpFormatter : public CLI::Formatter {
public:
    // Holds a reference, not a copy, because the formatter is created while the list is still
    // empty; subcommands registered afterwards must be seen too.
    explicit HelpFormatter(const std::vector<Parent>& parents) : parents_(parents) {}

    std::string make_usage(const CLI::App* app, std::string name) const override {
        // Only the last marker is replaced, so the rest of the parser's line stays as rendered. A
        // line ending in "auth [OPTIONS] [SUBCOMMAND]" ends in "auth [OPTIONS] <COMMAND>", as auth
        // is in the parents list; for `auth login`, which is not, it ends in "[COMMAND]".
        std::string line = CLI::Formatter::make_usage(app, std::move(name));
        const std::string_view marker = " [SUBCOMMAND]";
        if (const auto at = line.rfind(marker); at != std::string::npos)
            line.replace(at, marker.size(), " " + std::string(command_marker(app)));
        return line;
    }

    std::string_view command_marker(const CLI::App* app) const {
        const bool needed = std::any_of(parents_.begin(), parents_.end(), [app](const Parent& p) { return p.app == app; });
        return needed ? "<COMMAND>" : "[COMMAND]";
    }

private:
    const std::vector<Parent>& parents_;  // the command line's own, which outlives its parser
};

// ---- the service addresses ------------------------------------------------

struct Address {
    std::string name;        // e.g. "--tarnwick-api-addr"
    std::string value_name;  // e.g. "TARNWICK_API_ADDR"
    // Empty for an address that can be set by its option alone.
    std::optional<std::string> env_var;
    // Used when neither the option nor the environment variable is set.
    Url fallback;
    Slot<std::string> slot;
};

// The parser leaves the names of hidden options out of its messages, so the
// checks of the hidden ones name their option themselves.
CLI::Validator url_value(const std::string& name, const std::string& value_name) {
    return CLI::Validator(
        [name, value_name](const std::string& text) {
            // Parses just to learn whether the text is acceptable and drops the result;
            // extract_endpoints() parses it again. The exception's text becomes the reason in the
            // message.
            try {
                (void)Url::parse(text);
                return std::string();
            } catch (const std::exception& e) {
                return fmt::format("invalid value '{}' for '{} <{}>': {}", text, name, value_name, e.what());
            }
        },
        "URL", "URL");
}

}  // namespace

// Owns the parser together with the storage it writes to. The options hold references to these
// fields, so a State must stay at one address from define() on; CommandLine keeps it behind a
// pointer for that reason. Pointers to commands and options point into objects that app owns.
struct CommandLine::State {
    std::unique_ptr<CLI::App> app;
    std::vector<Parent> parents;

    // Global options.
    Slot<std::string> nix_bin;
    Slot<std::string> config_file;
    Slot<std::string> attribution;
    // The parser holds references into the elements' slots, so the vector must not grow or be
    // reassigned once the options are defined.
    std::vector<Address> addresses;

    // init
    CLI::App* init = nullptr;
    Slot<std::string> stop_after;
    bool keep_mounted = false;
    // bug
    CLI::App* bug = nullptr;
    bool advisory = false;
    std::string title;
    Slot<std::string> body;
    std::vector<std::string> attachments;
    // fix hashes
    CLI::App* fix = nullptr;
    CLI::App* hashes = nullptr;
    bool auto_apply = false;
    Slot<std::string> since;
    // As with the other numbers, the initializer is the default: it is shown in help and stays in
    // place when the option is not given.
    std::size_t before_context = 5;
    std::size_t after_context = 3;
    bool json = false;
    Slot<std::string> directory;
    Slot<std::string> directory_option;
    // completion
    CLI::App* completion = nullptr;
    std::string shell;
    // builder
    CLI::App* builder = nullptr;
    std::string builder_json;
    std::int64_t memory_size = static_cast<std::int64_t>(kDefaultMemorySize);
    std::int64_t cpu_count = 1;
    std::uint8_t kernel_loglevel = 0;
    Slot<std::string> kernel;
    Slot<std::string> initrd;
    // login (top level and under auth)
    struct Login {
        CLI::App* app = nullptr;
        CLI::App* token = nullptr;
        CLI::App* github_action = nullptr;
        CLI::App* gitlab_pipeline = nullptr;
        CLI::App* aws = nullptr;
        CLI::App* gcp = nullptr;
        Slot<std::string> token_file;
        std::string jwt_env_var;
        std::string trn;
    };
    // `login` and `auth login` are separate parser commands with the same shape, so each needs its
    // own storage; extract_command() picks the one that was chosen.
    Login login;
    Login auth_login;
    // auth
    CLI::App* auth = nullptr;
    CLI::App* bind = nullptr;
    std::string organization;
    CLI::App* logout = nullptr;
    CLI::App* reset = nullptr;
    CLI::App* token = nullptr;
    CLI::App* device = nullptr;
    CLI::App* device_list = nullptr;
    CLI::App* device_create = nullptr;
    CLI::App* device_revoke = nullptr;
    // Shared by the list, create and revoke commands of `auth token device`. They do not overwrite
    // each other because at most one of them can be chosen on a command line.
    std::string org;
    std::uint64_t limit = 10;
    std::string description;
    Slot<std::string> token_id;
    Slot<std::string> token_id_alias;  // the hidden "--id"
    // upgrade
    CLI::App* upgrade = nullptr;
    std::string profile = "/nix/var/nix/profiles/default";
    Slot<std::string> tools_version, daemon_version, version, tool_url;
    bool finalize = false;
    // others
    CLI::App* status = nullptr;
    CLI::App* daemon = nullptr;
    CLI::App* version_command = nullptr;
    CLI::App* help = nullptr;
    // One name per level: `help auth token` leaves {"auth", "token"}, and a plain `help` leaves it
    // empty.
    std::vector<std::string> help_path;

    void define();
    void define_auth();
    void define_login(Login& login, CLI::App* parent, const std::string& about);
    void define_init();
    void define_upgrade();
    void define_bug();
    void define_fix();
    void define_completion();
    void define_builder();
    void define_global_options();
    static void one_subcommand_each(CLI::App* command);

    CLI::App* subcommand(CLI::App* parent, const std::string& name, const std::string& about,
                         bool needs_subcommand = false) {
        auto* sub = parent->add_subcommand(name, about);
        // The parser is not told that a subcommand is needed. The entry in parents serves both the
        // "<COMMAND>" marker and the check parse() makes afterwards.
        if (needs_subcommand) parents.push_back({sub});
        return sub;
    }

    // The texts `--help` shows where they differ from those of `-h`.
    std::vector<std::pair<CLI::App*, std::string>> long_abouts;
    std::vector<std::pair<CLI::Option*, std::string>> long_option_helps;
    CLI::App* with_long_help(CLI::App* app, std::string text);
    // The long help: the description with a full stop, a blank line and `paragraph`.
    CLI::App* with_paragraph(CLI::App* app, const std::string& paragraph);
    CLI::Option* with_long_help(CLI::Option* option, std::string text);
    // Puts the long texts in place for showing the help of `shown`.
    void use_long_help(CLI::App* shown);
    // Puts the default of --nix-bin in place for a help screen. Nix's
    // directories are looked at only then (or when the option is missing),
    // since a /nix that does not answer holds up whoever looks.
    void show_nix_bin_default() { nix_bin.option->default_str(std::string(default_nix_bin_location())); }

    Args extract() const;
    VNCommand extract_command() const;
    LoginSubcommand extract_login(const Login& login) const;
    ServiceEndpoints extract_endpoints() const;
};

void CommandLine::State::define() {
    // CLI11 copies the formatter, the option defaults and the help flags from parent to subcommand
    // at the moment the subcommand is added. They must therefore be in place before the first
    // define call below, or commands added earlier would show the library's own usage line.
    app = std::make_unique<CLI::App>("Veltrane Zivi", "veltrane-zivi");
    app->formatter(std::make_shared<HelpFormatter>(parents));
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Subcommands take these over when they are added.
    app->set_help_flag("-h", "Print help (see more with '--help')");
    app->set_help_all_flag("--help", "Print help (see a summary with '-h')");
    // The top level is not created through subcommand(), so it enters the list of commands that
    // need a subcommand by hand.
    parents.push_back({app.get()});

    define_auth();
    status = subcommand(app.get(), "status", "Display your current Tarnwick login status");
    daemon = subcommand(app.get(),
                        "daemon",
                        "Start the Veltrane Zivi daemon (intended only for use by systemd and launchd)");
    // `nix-daemon` selects the same command as `daemon`, and the empty group below keeps it out of
    // the help listing.
    daemon->alias("nix-daemon");
    daemon->group("");
    define_init();
    define_upgrade();
    define_bug();
    define_login(login, app.get(), "Log in to Tarnwick. An alias for `auth login`");
    define_fix();
    define_completion();
    define_builder();
    version_command = subcommand(app.get(), "version", "Print the Veltrane Nix version");
    help = subcommand(app.get(), "help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_path, "The subcommand whose help to print")
        ->type_name("COMMAND");
    define_global_options();
    // Walks the finished tree, so it has to come after the definitions above; a command added
    // later would keep the limits it was created with.
    one_subcommand_each(app.get());
}

// A word is a subcommand's name only where a subcommand may stand: once one
// has been chosen at a level, a later word is a positional value (or one too
// many), never another subcommand of that level or of one above.
void CommandLine::State::one_subcommand_each(CLI::App* command) {
    // The minimum of 0 lets a missing subcommand through to parse(), which answers it with help.
    // The maximum of 1 does the rest: in `bug status` the top level has spent its choice on `bug`,
    // so "status" becomes the title. The empty filter in the next line asks for every defined
    // subcommand, where a call without arguments would give those parsed.
    command->require_subcommand(0, 1);
    for (auto* sub : command->get_subcommands({})) one_subcommand_each(sub);
}

void CommandLine::State::define_global_options() {
    option(app.get(), "--nix-bin", nix_bin, "NIX_BIN",
           "Path to Nix's bin directory, like /nix/var/nix/profiles/default/bin")
        ->check(non_empty());
    option(app.get(), "--config-file", config_file, "CONFIG_FILE",
           "The path to a veltrane-zivi configuration file")
        ->check(non_empty());
    option(app.get(), "--attribution", attribution, "ATTRIBUTION", "Diagnostics attribution")
        ->check(utf8_text("--attribution"))
        ->group("");

    const auto defaults = ServiceEndpoints::defaults();
    // The whole vector is built before the loop below binds the slots, since adding elements
    // afterwards could move them away from the parser's references. The order is fixed as well:
    // helps is matched by index, and extract_endpoints() reads positions 0 to 3 as API, frontend,
    // cache and install address.
    addresses = {
        {"--tarnwick-api-addr", "TARNWICK_API_ADDR", "TARNWICK_API_ADDR", defaults.tarnwick_api_addr, {}},
        {"--tarnwick-frontend-addr", "TARNWICK_FRONTEND_ADDR", "TARNWICK_FRONTEND_ADDR",
         defaults.tarnwick_frontend_addr, {}},
        {"--tarnwick-cache-addr", "TARNWICK_CACHE_ADDR", "TARNWICK_CACHE_ADDR", defaults.tarnwick_cache_addr, {}},
        {"--install-veltrane-systems-addr", "INSTALL_VELTRANE_SYSTEMS_ADDR", std::nullopt,
         defaults.install_veltrane_systems_addr, {}},
    };
    const std::string helps[] = {"The Tarnwick API address", "The Tarnwick Frontend address",
                                 "The Tarnwick Cache address",
                                 fmt::format("The {} address", config::kInstallHost)};
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto& a = addresses[i];
        // The empty group hides the option, and CLI11 leaves a hidden name out of its messages, so
        // the check is given both names to build a complete one.
        option(app.get(), a.name, a.slot, a.value_name, helps[i])
            ->check(url_value(a.name, a.value_name))
            ->group("");
    }
}

CLI::App* CommandLine::State::with_long_help(CLI::App* app, std::string text) {
    // Nothing changes yet: the text waits here until use_long_help() is called for this command,
    // and `-h` keeps the short one.
    long_abouts.emplace_back(app, std::move(text));
    return app;
}

CLI::App* CommandLine::State::with_paragraph(CLI::App* app, const std::string& paragraph) {
    // Reads the short description back from the command, so it must already be set. "Log in to
    // Tarnwick using AWS STS credentials" gets a full stop, an empty line and then the paragraph.
    return with_long_help(app, fmt::format("{}.\n\n{}", app->get_description(), paragraph));
}

CLI::Option* CommandLine::State::with_long_help(CLI::Option* option, std::string text) {
    long_option_helps.emplace_back(option, std::move(text));
    return option;
}

void CommandLine::State::use_long_help(CLI::App* shown) {
    // Overwrites the short descriptions and does not restore them, so later help from the same
    // parser keeps the long ones. Just the shown command's own text and those of its own options
    // are replaced; the subcommands it lists keep their one-line summaries.
    for (auto& [app, text] : long_abouts)
        if (app == shown) app->description(text);
    const auto shown_options = shown->get_options();
    for (auto& [option, text] : long_option_helps)
        if (std::find(shown_options.begin(), shown_options.end(), option) != shown_options.end())
            option->description(text);
}

// An organisation is one path segment of the service's address: "." and ".."
// would name another route (and send the token there).
CLI::Validator organization_name() {
    return CLI::Validator(
        [](const std::string& v) {
            if (v.empty()) return std::string("a value is required");
            if (v == "." || v == "..") return std::string("\".\" and \"..\" are not organization names");
            return std::string();
        },
        "", "organization");
}

// A UUID in any accepted text form, kept in its hyphenated lower-case form.
// `hidden_name` names a hidden option in the message.
CLI::Validator uuid_value(const std::string& hidden_name = "") {
    return CLI::Validator(
        [hidden_name](std::string& v) {
            try {
                // Writes the normalized form back through the reference, which works because the
                // validator is registered with transform(); check() would make it non-modifying.
                // The value stored in the slot is thus one that Uuid::parse has already accepted.
                v = Uuid::parse(v).to_string();
                return std::string();
            } catch (const vz::Error& e) {
                return (hidden_name.empty() ? "" : hidden_name + ": ") + "failed to parse UUID: " + e.display();
            }
        },
        "", "uuid");
}

// `login` and `auth login` need no method: without one they are `login token`
// (the token asked for on the terminal), not a refusal. The method is
// therefore not a required subcommand here (`subcommand`'s last argument).
void CommandLine::State::define_login(Login& l, CLI::App* parent, const std::string& about) {
    // l must be one of State's own Login members, since the options defined below keep references
    // to its fields. The same code serves the top level and `auth`, with a different parent and
    // summary.
    l.app = with_long_help(subcommand(parent, "login", about), about + ".");
    l.token = with_paragraph(
        subcommand(l.app, "token", "Log in to Tarnwick using a Tarnwick token generated in the Tarnwick UI"),
        "To generate a token: https://tarnwick.dev/user/settings?editview=tokens");
    option(l.token, "--token-file", l.token_file, "TOKEN_FILE", "An optional path to a file containing the token")
        ->check(non_empty());
    l.github_action = with_paragraph(
        subcommand(l.app, "github-action", "Log in to Tarnwick using a Github Actions workflow identity"),
        "For more info: https://docs.github.com/en/actions/security-for-github-actions/security-guides/"
        "automatic-token-authentication");
    l.gitlab_pipeline = with_paragraph(
        subcommand(l.app, "gitlab-pipeline", "Log in to Tarnwick using a GitLab CI/CD pipeline token"),
        "Place the GitLab pipeline JWT in an environment variable and pass the name of the environment variable "
        "as the argument.");
    // required() takes effect once `gitlab-pipeline` itself is chosen, so `login aws` is not asked
    // for this variable. The same holds for --trn under `gcp`.
    once(l.gitlab_pipeline->add_option("--jwt-env-var", l.jwt_env_var, "The name of the JWT environment variable")
             ->type_name("JWT_ENV_VAR")
             ->required()
             ->check(utf8_text()));
    l.aws = with_paragraph(subcommand(l.app, "aws", "Log in to Tarnwick using AWS STS credentials"),
                           "For more info: https://docs.veltrane.systems/guides/log-in-with-aws-sts");
    l.gcp = with_paragraph(
        subcommand(l.app, "gcp", "Log in to Tarnwick using Google Cloud Platform metadata identity"),
        "For more info: https://docs.veltrane.systems/guides/log-in-with-gcp");
    once(l.gcp->add_option("--trn", l.trn,
                           "The Tarnwick Resource Name (TRN) is formatted like "
                           "`trn:tarnwick:gcp-delegated:customername::relationship-name`")
             ->type_name("TRN")
             ->required()
             ->check(utf8_text()));
}

void CommandLine::State::define_auth() {
    // The final true marks a command that does nothing by itself. auth, token and device all carry
    // it, so stopping at any of these three levels brings up the help of that level.
    auth = subcommand(app.get(), "auth", "Authentication subcommands", true);
    define_login(auth_login, auth, "Log in to Tarnwick using one of the available methods");
    bind = subcommand(auth, "bind",
                      "Bind the local Veltrane installation to a specific Tarnwick organization");
    once(bind->add_option("organization", organization,
                          "The Tarnwick organization to bind to the local Veltrane installation")
             ->type_name("ORGANIZATION")
             ->required()
             ->check(utf8_text()));
    logout = subcommand(auth, "logout", "Log the local Veltrane installation out of Tarnwick");
    reset = subcommand(auth, "reset",
                       "Reset the local Veltrane installation's authentication with Tarnwick");
    token = subcommand(auth, "token", "Manage Tarnwick authentication tokens", true);
    device = subcommand(token, "device", "Manage device tokens", true);
    device_list = with_long_help(
        subcommand(device, "list", "List available device tokens for your org"),
        "List all device tokens associated with your Tarnwick organization. This operation is restricted to admins "
        "of the org. Only coarse-grained tokens are currently supported.");
    // Every device-token command names its organisation the same way.
    const auto add_org_option = [&](CLI::App* command, const std::string& help) {
        once(command->add_option("-o,--org", org, help)
                 ->type_name("ORG")
                 ->required()
                 ->check(utf8_text())
                 ->check(organization_name()));
    };
    add_org_option(device_list, "The Tarnwick organization for which you want to list tokens");
    number(device_list, "-n,--limit", limit, "LIMIT", "Maximum number of tokens to display");
    device_create = with_long_help(
        subcommand(device, "create", "Generate a device token for your org"),
        "Generate a device token for your Tarnwick organization. This operation is restricted to admins of the org. "
        "Only coarse-grained tokens are currently supported.");
    add_org_option(device_create, "The Tarnwick organization for which you want to generate the token");
    once(device_create
             ->add_option("-d,--description", description,
                          "A description for the token (must be a non-empty string)")
             ->type_name("DESCRIPTION")
             ->required()
             ->check(utf8_text())
             ->check(non_empty()));
    device_revoke = with_long_help(
        subcommand(device, "revoke", "Revoke a device token associated with your org"),
        "Revoke a device token associated with your Tarnwick organization. This operation is restricted to admins "
        "of the org.");
    add_org_option(device_revoke, "The Tarnwick organization for which the token was generated");
    // "--id" is accepted for "--token-id" but shown nowhere; that exactly one
    // of the two is given is checked when the command line is read.
    // Shown as required, as the parser cannot mark it so while "--id" may stand for it.
    option(device_revoke, "--token-id", token_id, "TOKEN_ID", "The token's unique ID")
        ->transform(uuid_value())
        ->option_text("TOKEN_ID REQUIRED");
    option(device_revoke, "--id", token_id_alias, "TOKEN_ID", "The token's unique ID")
        ->transform(uuid_value("--id"))
        ->group("");
}

void CommandLine::State::define_init() {
    init = subcommand(app.get(), "init", "Initialize Veltrane Nix after system boot");
    // The accepted words must match the keys of the phases map in extract_command(). A word added
    // here alone would pass the parser and then make phases.at() throw std::out_of_range, which
    // parse() does not catch.
    option(init, "--stop-after", stop_after, "STOP_AFTER",
           "Stop initialization after completing a specific phase")
        ->check(CLI::IsMember({"init", "nix-configuration", "certificates", "mount"}));
    flag(init, "--keep-mounted", keep_mounted,
         "Continue running the init command in perpetuity to keep the Nix store mounted");
}

void CommandLine::State::define_upgrade() {
    upgrade = subcommand(app.get(), "upgrade",
                         "Upgrade Veltrane Nix to the latest version advised by Veltrane Systems");
    // Bound to a plain string and not a Slot because it has a usable default;
    // capture_default_str() copies that default into the help text, so it has to be set before
    // this call.
    once(upgrade->add_option("--profile", profile,
                             "The profile for which you'd like to upgrade Veltrane Nix")
             ->type_name("PROFILE")
             ->capture_default_str()
             ->check(non_empty()));
    option(upgrade, "--tools", tools_version, "TOOLS_VERSION", "")->check(utf8_text("--tools"))->group("");
    option(upgrade, "--daemon", daemon_version, "DAEMON_VERSION", "")->check(utf8_text("--daemon"))->group("");
    option(upgrade, "--version", version, "VERSION", "Target upgrade version [default: stable]")->check(utf8_text());
    flag(upgrade, "--finalize", finalize, "")->group("");
    option(upgrade, "--tool-url", tool_url, "TOOL_URL", "")->check(utf8_text("--tool-url"))->group("");
}

void CommandLine::State::define_bug() {
    bug = subcommand(app.get(), "bug", "Report a bug to Veltrane Systems");
    flag(bug, "--advisory", advisory, "Whether you'd describe the bug report as an advisory");
    // Positional values are filled in the order they are defined, so title must come before body:
    // `bug Crash Details` gives the title "Crash" and the body "Details", and a single word is the
    // title.
    once(bug->add_option("title", title, "A title for the bug")->type_name("TITLE")->required()->check(utf8_text()));
    option(bug, "body", body, "BODY", "An optional description of the bug")->check(utf8_text());
    const std::string attach_help =
        "Any files that you'd like to attach to the bug report (as a comma-separated list) Note, these files are "
        "always included:";
    // A vector option would otherwise go on taking the words after it, the title included. With
    // extra arguments off, each --attach takes one value, and TakeAll, set in place of the default
    // Throw, collects repeated uses: `--attach a --attach b` gives both paths.
    with_long_help(bug->add_option("--attach", attachments, attach_help)
                       ->type_name("ATTACHMENTS")
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                       ->allow_extra_args(false)
                       ->check(non_empty()),
                   attach_help + "\n\n* /etc/veltrane/config.json * /nix/receipt.json");
}

void CommandLine::State::define_fix() {
    fix = subcommand(app.get(), "fix", "Automatically fix issues in Nix expressions", true);
    hashes = subcommand(fix, "hashes", "Correct hash mismatch errors in fixed-output derivations");
    flag(hashes, "--auto-apply", auto_apply,
         "Automatically fix mismatches when Veltrane Zivi knows there is only one match for a hash "
         "it finds");
    const std::string since_help = "Only consult build events starting at this moment. The following formats are accepted:";
    // An empty text is let through here on purpose of the rewriting in with_empty_since(), so
    // non_empty() must not be added to this option.
    with_long_help(option(hashes, "--since", since, "SINCE", since_help)->check(utf8_text()),
                   since_help +
                       "\n\n* RFC3339 timestamps, like \"2025-04-11T14:45:50Z\",\n\n"
                       "* relative formats like \"2 hours\" or \"30 minutes\", or\n\n"
                       "* integer UNIX timestamps (in UTC).");
    number(hashes, "-B,--before-context", before_context, "BEFORE_CONTEXT",
           "Number of lines to show before a hash mismatch in the source code");
    number(hashes, "-A,--after-context", after_context, "AFTER_CONTEXT",
           "Number of lines to show after a hash mismatch in the source code");
    flag(hashes, "--json", json, "Output JSON for consuming from tools");
    const std::string directory_help =
        "Directory where sources are to be fixed. Defaults to the current working directory";
    // The directory can be given by position or by name. excludes() makes the two refuse each
    // other, so extract_command() can fill one field from whichever is present without ranking
    // them.
    auto* positional = option(hashes, "directory", directory, "DIRECTORY", directory_help)->check(non_empty());
    option(hashes, "--directory", directory_option, "DIRECTORY", directory_help)
        ->excludes(positional)
        ->check(non_empty());
}

void CommandLine::State::define_completion() {
    completion = subcommand(app.get(), "completion", "Prints completion for shells to use");
    // These words must stay in step with the shells map in extract_command(), whose at() throws
    // for a word it does not hold.
    once(completion->add_option("shell", shell, "The shell for which to print an auto-complete script")
             ->type_name("SHELL")
             ->required()
             ->check(CLI::IsMember({"bash", "elvish", "fish", "powershell", "zsh"})));
}

void CommandLine::State::define_builder() {
    builder = subcommand(app.get(), "builder", "");
    builder->group("");
    once(builder->add_option("builder_json", builder_json)->type_name("BUILDER_JSON")->required()->check(non_empty()));
    number(builder, "--memory-size", memory_size, "MEMORY_SIZE", "Amount of memory to give the builder VM, in bytes");
    number(builder, "--cpu-count", cpu_count, "CPU_COUNT", "");
    // The target is a std::uint8_t, so 0 to 255 are accepted and 256 is refused with that range in
    // the message.
    number(builder, "--kernel-loglevel", kernel_loglevel, "KERNEL_LOGLEVEL", "The `loglevel=N` kernel parameter");
    auto* k = option(builder, "--kernel", kernel, "KERNEL", "The path to the kernel Image for the VM")->check(non_empty());
    auto* i = option(builder, "--initrd", initrd, "INITRD",
                     "The path to the initrd file for the VM (must be in a format that the "
                     "provided kernel can boot)")
                  ->check(non_empty());
    // needs() works in one direction, so it is stated twice: a kernel without an initrd is
    // refused, and so is an initrd without a kernel. Giving neither is accepted.
    k->needs(i);
    i->needs(k);
}

// ---- extraction -------------------------------------------------------------

LoginSubcommand CommandLine::State::extract_login(const Login& l) const {
    // When no method was named, none of the branches runs and method keeps its default-constructed
    // state, which is how a bare `login` is told apart from `login token`.
    LoginSubcommand out;
    if (l.token->parsed())
        out.method = LoginMethod{LoginMethod::Token{l.token_file.get()}};
    else if (l.github_action->parsed())
        out.method = LoginMethod{LoginMethod::GithubAction{}};
    else if (l.gitlab_pipeline->parsed())
        out.method = LoginMethod{LoginMethod::GitlabPipeline{l.jwt_env_var}};
    else if (l.aws->parsed())
        out.method = LoginMethod{LoginMethod::Aws{}};
    else if (l.gcp->parsed())
        out.method = LoginMethod{LoginMethod::Gcp{l.trn}};
    return out;
}

VNCommand CommandLine::State::extract_command() const {
    // Reads the fields parse() has filled and must run after its checks. A bare `auth`, `auth
    // token` or `auth token device` has been answered with help by then, so the last else below
    // can only mean revoke. There exactly one of the two ID slots is given, and its text has
    // already been normalized by uuid_value().
    if (auth->parsed()) {
        AuthCommand a;
        if (auth_login.app->parsed())
            a.value = extract_login(auth_login);
        else if (bind->parsed())
            a.value = AuthCommand::Bind{organization};
        else if (logout->parsed())
            a.value = AuthCommand::Logout{};
        else if (reset->parsed())
            a.value = AuthCommand::Reset{};
        else if (device_list->parsed())
            a.value = TokenSubcommand{DeviceTokenCommand{DeviceTokenCommand::List{org, limit}}};
        else if (device_create->parsed())
            a.value = TokenSubcommand{DeviceTokenCommand{DeviceTokenCommand::Create{org, description}}};
        else
            a.value = TokenSubcommand{DeviceTokenCommand{DeviceTokenCommand::Revoke{
                org, Uuid::parse(token_id.given() ? token_id.value : token_id_alias.value)}}};
        return a;
    }
    if (status->parsed()) return StatusCommand{};
    if (daemon->parsed()) return DaemonCommand{};
    if (init->parsed()) {
        InitArgs a;
        a.keep_mounted = keep_mounted;
        if (stop_after.given()) {
            // Holds each word that --stop-after accepts, so at() finds its key; without the
            // option, a.stop_after is left as constructed.
            static const std::map<std::string, InitPhase> phases = {
                {"init", InitPhase::Init},
                {"nix-configuration", InitPhase::NixConfiguration},
                {"certificates", InitPhase::Certificates},
                {"mount", InitPhase::Mount}};
            a.stop_after = phases.at(stop_after.value);
        }
        return a;
    }
    if (upgrade->parsed()) {
        // Filled by position, so the order has to follow the member order of Upgrade. The hidden
        // and optional texts go through get(), which keeps "not given" distinct from an empty
        // value.
        return Upgrade{profile, tools_version.get(), daemon_version.get(), version.get(), finalize,
                       tool_url.get()};
    }
    if (bug->parsed()) {
        Bug b{advisory, title, body.get(), {}};
        for (const auto& a : attachments) b.attachments.emplace_back(a);
        return b;
    }
    if (login.app->parsed()) return extract_login(login);
    if (fix->parsed()) {
        // The directory starts as nullopt and stays so when neither form is given; at most one of
        // the two lines below applies, as the options exclude each other.
        FixHashes h{auto_apply, since.get(), before_context, after_context, json, std::nullopt};
        if (directory.given()) h.directory = directory.value;
        if (directory_option.given()) h.directory = directory_option.value;
        return FixCommand{h};
    }
    if (completion->parsed()) {
        static const std::map<std::string, Shell> shells = {{"bash", Shell::Bash},
                                                            {"elvish", Shell::Elvish},
                                                            {"fish", Shell::Fish},
                                                            {"powershell", Shell::PowerShell},
                                                            {"zsh", Shell::Zsh}};
        return Completion{shells.at(shell)};
    }
    if (builder->parsed()) {
        Builder b;
        b.builder_json = builder_json;
        b.memory_size = memory_size;
        b.cpu_count = cpu_count;
        b.kernel_loglevel = kernel_loglevel;
        if (kernel.given()) b.kernel = kernel.value;
        if (initrd.given()) b.initrd = initrd.value;
        return b;
    }
    // What remains is `version`: a command line without a command got the help screen, and `help`
    // was answered, both before extract() was called.
    return VersionCommand{};
}

struct AddressError {
    // Carries a finished message from extract_endpoints() to parse(), which turns it into a
    // refusal. Being a type of its own, it keeps that handler from swallowing other exceptions.
    std::string message;
};

ServiceEndpoints CommandLine::State::extract_endpoints() const {
    std::vector<Url> urls;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto& a = addresses[i];
        // The option wins over the environment variable, and the fallback is used when neither is
        // there. A variable set to an empty value still counts as set, so its "" goes to
        // Url::parse below and not to the fallback.
        if (!a.slot.given() && !(a.env_var && std::getenv(a.env_var->c_str()) != nullptr)) {
            urls.push_back(a.fallback);
            continue;
        }
        std::string text;
        if (a.slot.given()) {
            text = a.slot.value;
        } else if (a.env_var) {
            if (const char* env = std::getenv(a.env_var->c_str()); env != nullptr) text = env;
        }
        try {
            // Text from an option has already passed url_value(), but text from the environment
            // meets its first check here. The message has the same form in both cases and names
            // the option, even where the variable supplied the value.
            urls.push_back(Url::parse(text));
        } catch (const std::exception& e) {
            throw AddressError{fmt::format("invalid value '{}' for '{} <{}>': {}", text, a.name,
                                           a.value_name, e.what())};
        }
    }
    // The positions follow the order in which define_global_options() lists the addresses. Each
    // turn of the loop adds exactly one URL or throws, so the four elements are there.
    return ServiceEndpoints{urls[0], urls[1], urls[2], urls[3]};
}

Args CommandLine::State::extract() const {
    // The braces follow the member order of Args. default_nix_bin_location() is called just when
    // --nix-bin is missing, because looking up Nix's directories can block.
    Args args{extract_command(),
              nix_bin.given() ? std::filesystem::path(nix_bin.value)
                              : std::filesystem::path(default_nix_bin_location()),
              std::nullopt, attribution.get(), extract_endpoints()};
    if (config_file.given()) args.config_file = config_file.value;
    return args;
}

// ---- parsing ----------------------------------------------------------------

namespace {

// The words that run `app`: the program's name, then the subcommands.
std::string path_of(const CLI::App* app) {
    // Climbs from the command to the root and puts each name in front: for device this gives "auth
    // token device" after the program's name, which parse() takes from argv[0].
    std::string path = app->get_name();
    for (const auto* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

std::string usage_of(const CLI::App* app) {
    // The marker comes from the same formatter that renders help, so both usage lines agree. A
    // command without subcommands, such as `status`, ends at "[OPTIONS]"; `auth` adds "
    // <COMMAND>".
    const auto* help = dynamic_cast<const HelpFormatter*>(app->get_formatter().get());
    const bool commands = !app->get_subcommands({}).empty() && help != nullptr;
    return fmt::format("Usage: {} [OPTIONS]{}{}", path_of(app), commands ? " " : "",
                       commands ? help->command_marker(app) : "");
}

// The deepest subcommand chosen on the command line.
const CLI::App* chosen(const CLI::App* app) {
    // Called without a filter, get_subcommands() returns the parsed ones, of which
    // one_subcommand_each() allows at most one per level. With none chosen the result is app
    // itself, so the caller never gets null.
    for (const auto* sub : app->get_subcommands())
        if (sub->parsed()) return chosen(sub);
    return app;
}

// "--since=" names an empty moment, which the command itself refuses with
// its own message; the parser would take the empty text for a missing value.
std::vector<std::string> with_empty_since(const std::vector<std::string>& argv) {
    // {"vz", "fix", "hashes", "--since="} becomes {"vz", "fix", "hashes", "--since", ""}. After a
    // "--" the words are positional values, so a later "--since=" is left as it is.
    std::vector<std::string> words;
    bool positional_only = false;
    for (const auto& word : argv) {
        if (word == "--") positional_only = true;
        if (!positional_only && word == "--since=") {
            words.emplace_back("--since");
            words.emplace_back();
            continue;
        }
        words.push_back(word);
    }
    return words;
}

// The help screen of `app` itself: the parser's own rendering of the top
// level would show the chosen subcommand's instead (the `help` subcommand's).
std::string help_of(const CLI::App* app) {
    return app->get_formatter()->make_help(app, path_of(app), CLI::AppFormatMode::Normal);
}

// The help asked for, as the command's result.
void print_help(const CLI::App* app) { write_standard_output(help_of(app)); }

// An option as the refusals name it: its longest name, then its value name.
std::string option_usage(const CLI::Option* option) {
    const auto& long_names = option->get_lnames();
    const auto& short_names = option->get_snames();
    std::string name = !long_names.empty()    ? "--" + long_names.front()
                       : !short_names.empty() ? "-" + short_names.front()
                                              : option->get_name(true);
    // CLI11 appends a check's description to the type name after a colon, as in
    // "SHELL:{bash,...}"; cutting there leaves the value name. A flag takes no value and is
    // returned as its name alone, while `-n` is reported as "--limit <LIMIT>".
    const auto value_name = option->get_type_name().substr(0, option->get_type_name().find(':'));
    if (option->get_expected_max() == 0 || option->get_type_size_max() == 0 || value_name.empty()) return name;
    return fmt::format("{} <{}>", name, value_name);
}

// The option of `app` or a command above it given more often than it may be.
const CLI::Option* repeated_option(const CLI::App* app) {
    // Climbs to the parents because the repeated option may be a global one, given before the
    // subcommand.
    for (; app != nullptr; app = app->get_parent()) {
        for (const auto* option : app->get_options()) {
            if (option->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw) continue;
            // A flag expects 0 items, which the max raises to 1, so its second use is the first to
            // exceed the limit. The same holds for an option with one value: a count of 2 is
            // greater than 1.
            const auto per_use = static_cast<std::size_t>(std::max(1, option->get_items_expected_max()));
            if (option->count() > per_use) return option;
        }
    }
    return nullptr;
}

// The words no command could take, in the order given (the parser's own
// message names them last first), of the first command on the chosen path
// that was left some.
std::optional<std::string> unexpected_words(const CLI::App* app) {
    // remaining() covers this command alone, so the search goes down the chosen path until a level
    // has leftovers. Two words "a" and "b" give "The following arguments were not expected: a b".
    if (const auto words = app->remaining(); !words.empty())
        return fmt::format("The following {}: {}",
                           words.size() > 1 ? "arguments were not expected" : "argument was not expected",
                           fmt::join(words, " "));
    for (const auto* sub : app->get_subcommands())
        if (auto found = unexpected_words(sub)) return found;
    return std::nullopt;
}

CommandLineExit refuse(const CLI::App* app, std::string message) {
    // What the parser says about a hidden option starts with its left-out
    // name; the option's own check has named it.
    if (message.starts_with(": ")) message.erase(0, 2);
    // Writes the message, then the usage line of the command it concerns, and returns the code;
    // ending the process is left to the caller.
    std::fprintf(stderr, "error: %s\n\n%s\n\nFor more information, try '--help'.\n", message.c_str(),
                 usage_of(app).c_str());
    return {2};
}

}  // namespace

// The State is complete at its final address before define() binds references into it. Moving a
// CommandLine hands over the pointer and leaves the State where it is, so the bindings survive.
CommandLine::CommandLine() : state_(std::make_unique<State>()) { state_->define(); }
// The destructor and the moves are defaulted here, where State is a complete type, as
// std::unique_ptr needs to delete it. A moved-from CommandLine has no State left, so app() and
// parse() must not be called on it.
CommandLine::~CommandLine() = default;
CommandLine::CommandLine(CommandLine&&) noexcept = default;
CommandLine& CommandLine::operator=(CommandLine&&) noexcept = default;

const CLI::App& CommandLine::app() const { return *state_->app; }

const CLI::App& CommandLine::app_with_defaults() {
    // Looks up Nix's directories, which may block; app() gives the same parser without that
    // lookup.
    state_->show_nix_bin_default();
    return *state_->app;
}

std::variant<Args, CommandLineExit> CommandLine::parse(const std::vector<std::string>& argv) {
    auto& s = *state_;
    // Usage lines show the name the program was called by, without its directory: "/usr/bin/vz"
    // becomes "vz".
    if (!argv.empty()) s.app->name(std::filesystem::path(argv[0]).filename().string());
    // Without arguments there is nothing to parse: the help goes to standard error with code 2,
    // unlike help that was asked for.
    if (argv.size() <= 1) {
        s.show_nix_bin_default();
        std::fputs(s.app->help().c_str(), stderr);
        return CommandLineExit{2};
    }
    // "--option=" with nothing after the sign would make the parser take the
    // next argument as the value; the empty value is refused instead (but
    // for "--since", see with_empty_since).
    for (const auto& word : argv) {
        if (word == "--") break;
        // The length test skips "--=", which has no name. The search for the first "=" makes sure
        // it is also the last character: "--org=" is refused with "a value is required for
        // '--org'", while "--trn=a=" passes, as its value is "a=". Words after "--" are not looked
        // at.
        if (word.size() > 3 && word.starts_with("--") && word.ends_with("=") && word != "--since=" &&
            word.find('=') == word.size() - 1)
            return refuse(s.app.get(), fmt::format("a value is required for '{}' but none was supplied",
                                                   word.substr(0, word.size() - 1)));
    }
    const auto words = with_empty_since(argv);
    std::vector<const char*> raw;
    // The pointers refer to the strings in words, which is const and lives until parse() returns.
    for (const auto& a : words) raw.push_back(a.c_str());
    try {
        // The order of the handlers matters: both help requests, ArgumentMismatch and ExtrasError
        // derive from ParseError, so the plain ParseError handler has to stay last or it would
        // take them all.
        s.app->parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::CallForHelp&) {
        s.show_nix_bin_default();
        print_help(chosen(s.app.get()));
        return CommandLineExit{0};
    } catch (const CLI::CallForAllHelp&) {
        // chosen() walks a const tree, but the command belongs to the non-const parser in State,
        // so its descriptions may be changed through the cast. The long texts have to be in place
        // before the screen is printed.
        auto* shown = const_cast<CLI::App*>(chosen(s.app.get()));
        s.use_long_help(shown);
        s.show_nix_bin_default();
        print_help(shown);
        return CommandLineExit{0};
    } catch (const CLI::ArgumentMismatch& e) {
        // CLI11 raises the same error for too many and for too few values. If an option was
        // repeated it is named; otherwise the parser's own text is used.
        const auto* leaf = chosen(s.app.get());
        if (const auto* option = repeated_option(leaf))
            return refuse(leaf, fmt::format("the argument '{}' cannot be used multiple times", option_usage(option)));
        return refuse(leaf, e.what());
    } catch (const CLI::ExtrasError& e) {
        // The search for leftover words starts at the top level, while the usage line shown is
        // that of the deepest command chosen. The parser's message stands in if no words are
        // found.
        return refuse(chosen(s.app.get()), unexpected_words(s.app.get()).value_or(e.what()));
    } catch (const CLI::ParseError& e) {
        return refuse(chosen(s.app.get()), e.what());
    }

    if (s.help->parsed()) {
        // Each name goes one level down, so `help auth token` ends at the token command and a
        // plain `help` stays at the top level. CLI11 throws for an unknown name; the catch leaves
        // next null, and the refusal then names the first word that did not fit.
        CLI::App* target = s.app.get();
        for (const auto& name : s.help_path) {
            CLI::App* next = nullptr;
            try {
                next = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            if (next == nullptr)
                return refuse(s.app.get(), fmt::format("unrecognized subcommand '{}'", name));
            target = next;
        }
        // Like `--help`, this shows the long texts.
        s.use_long_help(target);
        s.show_nix_bin_default();
        print_help(target);
        return CommandLineExit{0};
    }

    // Equal answers mean that both names or neither were given, and the message tells the two
    // apart. extract_command() depends on this check: it reads the alias whenever --token-id is
    // absent.
    if (s.device_revoke->parsed() && s.token_id.given() == s.token_id_alias.given())
        return refuse(s.device_revoke, s.token_id.given()
                                           ? "the argument '--token-id <TOKEN_ID>' was given twice, once as '--id'"
                                           : "the following required argument was not provided: --token-id <TOKEN_ID>");

    // A command that needs a subcommand shows its help when called bare.
    const CLI::App* leaf = chosen(s.app.get());
    for (const auto& parent : s.parents) {
        // Only a command that stopped at a level needing a subcommand goes on; `auth logout` has
        // logout as its leaf, which is not in the list.
        if (parent.app != leaf) continue;
        // count_all() includes the command itself, so a bare `auth` counts 1 and gets its help,
        // while a higher count means something more was given to it and leads to the refusal. The
        // top level shows help even with options present, so `--nix-bin /x` alone prints it and
        // returns 2.
        if (leaf == s.app.get() || leaf->count_all() <= 1) {
            s.show_nix_bin_default();
            std::fputs(help_of(leaf).c_str(), stderr);
            return CommandLineExit{2};
        }
        return refuse(leaf, "a subcommand is required but one was not provided");
    }

    try {
        // Comes last because reading the fields presupposes the checks above. Of what it may
        // throw, just an unusable address is turned into a refusal here; other exceptions reach
        // the caller.
        return s.extract();
    } catch (const AddressError& e) {
        return refuse(s.app.get(), e.message);
    }
}

}  // namespace vz
