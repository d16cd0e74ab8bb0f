#pragma once
// The parsed command line: one record for the whole invocation and one
// variant per subcommand, in the order the help screen lists them.

#include "config/service_endpoints.hpp"
#include "util/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vz {

// ---- init -------------------------------------------------------------------

enum class InitPhase { Init, NixConfiguration, Certificates, Mount };

struct InitArgs {
    std::optional<InitPhase> stop_after;
    bool keep_mounted = false;
};

// ---- bug --------------------------------------------------------------------

struct Bug {
    bool advisory = false;
    std::string title;
    std::optional<std::string> body;
    std::vector<std::filesystem::path> attachments;
};

// ---- fix --------------------------------------------------------------------

struct FixHashes {
    bool auto_apply = false;
    std::optional<std::string> since;
    std::size_t before_context = 5;
    std::size_t after_context = 3;
    bool json = false;
    std::optional<std::filesystem::path> directory;
};

struct FixCommand {
    FixHashes hashes;  // "hashes" is the only subcommand of `fix`
};

// ---- completion -------------------------------------------------------------

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

struct Completion {
    Shell shell = Shell::Bash;
};

// ---- builder ----------------------------------------------------------------

struct Builder {
    std::filesystem::path builder_json;
    std::int64_t memory_size = 8589934592;
    std::int64_t cpu_count = 1;
    std::uint8_t kernel_loglevel = 0;
    std::optional<std::filesystem::path> kernel;
    std::optional<std::filesystem::path> initrd;
};

// ---- login ------------------------------------------------------------------

struct LoginMethod {
    struct Token {
        std::optional<std::filesystem::path> token_file;
    };
    struct GithubAction {};
    struct GitlabPipeline {
        std::string jwt_env_var;
    };
    struct Aws {};
    struct Gcp {
        std::string trn;
    };
    std::variant<Token, GithubAction, GitlabPipeline, Aws, Gcp> value;
};

struct LoginSubcommand {
    std::optional<LoginMethod> method;  // absent means `Token` without a token file
};

// ---- auth -------------------------------------------------------------------

struct DeviceTokenCommand {
    struct List {
        std::string org;
        std::uint64_t limit = 10;
    };
    struct Create {
        std::string org;
        std::string description;
    };
    struct Revoke {
        std::string org;
        Uuid token_id;
    };
    std::variant<List, Create, Revoke> value;
};

struct TokenSubcommand {
    DeviceTokenCommand device;  // "device" is the only subcommand of `token`
};

struct AuthCommand {
    struct Bind {
        std::string organization;
    };
    struct Logout {};
    struct Reset {};
    std::variant<LoginSubcommand, Bind, Logout, Reset, TokenSubcommand> value;
};

// ---- upgrade ----------------------------------------------------------------

struct Upgrade {
    std::filesystem::path profile = "/nix/var/nix/profiles/default";
    std::optional<std::string> tools_version;
    std::optional<std::string> daemon_version;
    std::optional<std::string> version;
    bool finalize = false;
    std::optional<std::string> tool_url;
};

// ---- the subcommand ---------------------------------------------------------

struct StatusCommand {};
struct DaemonCommand {};
struct VersionCommand {};

// One alternative per subcommand; the index is the subcommand's position in
// declaration order, which the dispatch tests.
using VNCommand = std::variant<AuthCommand, StatusCommand, DaemonCommand, InitArgs, Upgrade, Bug,
                               LoginSubcommand, FixCommand, Completion, Builder, VersionCommand>;

struct Args {
    VNCommand command;
    std::filesystem::path nix_bin;
    std::optional<std::filesystem::path> config_file;
    std::optional<std::string> attribution;
    ServiceEndpoints endpoints;
};

std::string_view to_string(InitPhase phase);
std::string_view to_string(Shell shell);

// Debug forms, as the start-up event logs them (rendered with vz::debug).
std::string debug_form(InitPhase phase);
std::string debug_form(Shell shell);
std::string debug_form(const VNCommand& command);
std::string debug_form(const Args& args);
std::string debug_form(const LoginSubcommand& login);
std::string debug_form(const Bug& bug);

}  // namespace vz
