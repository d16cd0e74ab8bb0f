#pragma once
// The reply of GET /status, written by the daemon and read by the command line.

#include <optional>
#include <string>

#include "json/read.hpp"
#include "tarnwick_client/tarnwick_client.hpp"

namespace vz::shared {

enum class AuthenticationState { LoggedOut, LoggedIn, InvalidToken };

// "logged-out", "logged-in", "invalid-token"
std::string_view display(AuthenticationState state) noexcept;
// "LoggedOut", "LoggedIn", "InvalidToken"
std::string debug_form(AuthenticationState state);

struct AuthenticationStatus {
    AuthenticationState state = AuthenticationState::InvalidToken;
    std::optional<tarnwick_client::TokenStatus> token;
    std::optional<std::string> binding;
    std::optional<std::string> note;
    friend bool operator==(const AuthenticationStatus&, const AuthenticationStatus&) = default;
};

struct StatusResponse {
    AuthenticationStatus authentication_status;
    friend bool operator==(const StatusResponse&, const StatusResponse&) = default;

    // Compact: {"authentication_status":{"state":…,"token":…,"binding":…,"note":…}}
    std::string to_json_text() const;
};

}  // namespace vz::shared

namespace vz::json {
template <>
struct Read<shared::AuthenticationState> {
    static shared::AuthenticationState read(Reader& in);
};
template <>
struct Read<shared::AuthenticationStatus> {
    static shared::AuthenticationStatus read(Reader& in);
};
template <>
struct Read<shared::StatusResponse> {
    static shared::StatusResponse read(Reader& in);
};
}  // namespace vz::json
