#pragma once
// The live login mechanism. Each variant's record holds what its mechanism
// needs to obtain and renew a token; the rest of the system looks only at
// which variant is in force and at its short name. Copies share the records'
// HTTP clients and telemetry handle; secret texts are copied into new storage.

#include <optional>
#include <string>
#include <variant>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/aws.hpp"
#include "auth/gcp.hpp"
#include "auth/github_action.hpp"
#include "auth/logged_out.hpp"
#include "auth/refresh.hpp"
#include "auth/static_token.hpp"
#include "auth/unknown.hpp"

namespace vz::auth {

struct AuthMechanism {
    std::variant<AwsAuth, GcpAuth, GithubAction, LoggedOut, StaticToken, Unknown> value;

    bool is_logged_out() const noexcept { return std::holds_alternative<LoggedOut>(value); }
    // "aws", "gcp", "github", "logged-out", "static-token" or "unknown".
    std::string name() const;
    // An AWS or GCP mechanism the daemon tried on its own: its failures are quiet.
    bool is_optimistic() const noexcept;

    // How long the variant's token is used before it is renewed; none: it
    // is not renewed (a stored token).
    std::optional<std::chrono::seconds> refresh_interval() const noexcept;

    // One refresh by the variant's own mechanism.
    boost::asio::awaitable<RefreshOutcome> refresh_once() const;

    // "StaticToken(StaticToken { … })"; secrets redacted.
    std::string debug() const;
};

// "None" or "Some(<mechanism>)"
std::string debug_form(const std::optional<AuthMechanism>& mechanism);

}  // namespace vz::auth
