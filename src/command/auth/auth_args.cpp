/*
 * Renders the parsed auth and login arguments as debug text for the log. The text is built from
 * the inside out: debug_device() and debug_method() visit the inner variants, and the two
 * debug_form() functions wrap what they return. Plain values go in through field(), text that is
 * already rendered through field_raw().
 */
#include "command/auth/auth_args.hpp"

#include "util/debug.hpp"

namespace vz {
namespace {

// Prints where a token comes from, not the token: LoginMethod carries the file's path or the
// variable's name.
std::string debug_method(const LoginMethod& method) {
    struct Visit {
        std::string operator()(const LoginMethod::Token& t) const {
            return DebugStruct("Token").field("token_file", t.token_file).finish();
        }
        std::string operator()(const LoginMethod::GithubAction&) const { return "GithubAction"; }
        std::string operator()(const LoginMethod::GitlabPipeline& g) const {
            return DebugStruct("GitlabPipeline").field("jwt_env_var", g.jwt_env_var).finish();
        }
        std::string operator()(const LoginMethod::Aws&) const { return "Aws"; }
        std::string operator()(const LoginMethod::Gcp& g) const {
            return DebugStruct("Gcp").field("trn", g.trn).finish();
        }
    };
    // std::visit needs an overload for every alternative, so a new login method does not compile
    // until Visit handles it.
    return std::visit(Visit{}, method.value);
}

std::string debug_device(const DeviceTokenCommand& device) {
    struct Visit {
        std::string operator()(const DeviceTokenCommand::List& l) const {
            return DebugStruct("List").field("org", l.org).field("limit", l.limit).finish();
        }
        std::string operator()(const DeviceTokenCommand::Create& c) const {
            return DebugStruct("Create").field("org", c.org).field("description", c.description).finish();
        }
        std::string operator()(const DeviceTokenCommand::Revoke& r) const {
            return DebugStruct("Revoke").field("org", r.org).field_raw("token_id", r.token_id.to_string()).finish();
        }
    };
    return DebugTuple("Device").field_raw(std::visit(Visit{}, device.value)).finish();
}

}  // namespace

std::string debug_form(const LoginSubcommand& login) {
    // An absent method prints as "None", which keeps it apart in the log from a token method named
    // without a file, though login() treats the two alike.
    return DebugStruct("LoginSubcommand")
        .field_raw("method", login.method ? DebugTuple("Some").field_raw(debug_method(*login.method)).finish() : "None")
        .finish();
}

std::string debug_form(const AuthCommand& auth) {
    struct Visit {
        std::string operator()(const LoginSubcommand& l) const { return DebugTuple("Login").field_raw(debug_form(l)).finish(); }
        std::string operator()(const AuthCommand::Bind& b) const {
            return DebugStruct("Bind").field("organization", b.organization).finish();
        }
        std::string operator()(const AuthCommand::Logout&) const { return "Logout"; }
        std::string operator()(const AuthCommand::Reset&) const { return "Reset"; }
        std::string operator()(const TokenSubcommand& t) const {
            return DebugTuple("Token").field_raw(debug_device(t.device)).finish();
        }
    };
    return std::visit(Visit{}, auth.value);
}

}  // namespace vz
