#pragma once
// The live login mechanism. Each variant's record holds what its mechanism
// needs to obtain and renew a token; the rest of the system looks only at
// which variant is in force and at its short name.

#include <string>
#include <variant>

namespace vz::auth {

struct AwsAuth {};
struct GcpAuth {};
struct GithubAction {};
struct LoggedOut {};
struct StaticToken {};
struct Unknown {};  // a stored token of undetermined origin

struct AuthMechanism {
    std::variant<AwsAuth, GcpAuth, GithubAction, LoggedOut, StaticToken, Unknown> value;

    bool is_logged_out() const noexcept { return std::holds_alternative<LoggedOut>(value); }
    // "aws", "gcp", "github", "logged-out", "static-token" or "unknown".
    std::string name() const;
};

}  // namespace vz::auth
