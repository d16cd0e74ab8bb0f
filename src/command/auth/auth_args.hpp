#pragma once
// The arguments of `veltrane-zivi auth` and of `veltrane-zivi login`.

#include "util/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vz {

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
    // Absent: no method was named, which is `login token` without a token
    // file (asked for on the terminal); the command line accepts it.
    std::optional<LoginMethod> method;
};

// ---- auth token -------------------------------------------------------------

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

// ---- auth -------------------------------------------------------------------

struct AuthCommand {
    struct Bind {
        std::string organization;
    };
    struct Logout {};
    struct Reset {};
    std::variant<LoginSubcommand, Bind, Logout, Reset, TokenSubcommand> value;
};

// Debug forms, as the start-up event logs them (rendered with vz::debug).
std::string debug_form(const LoginSubcommand& login);
std::string debug_form(const AuthCommand& auth);

}  // namespace vz
